"""distance_pd.py: the camera-distance error and the distance-PD error that follows."""
import pytest

from optisal_train.evaluate import distance_pd


def _pair(cid, true_d, est_d, photo_pd=60.0, size=(1600, 1200), sensor=(6.17, 4.55), yaw=2.0, status="ok"):
    rec = dict(id=cid, width=size[0], height=size[1], pose=dict(camera_mm=true_d, yaw_deg=yaw),
               exif=dict(sensor_mm=list(sensor)), truth_mm=dict(pd=62.0))
    m = dict(status=status, pd=photo_pd if status == "ok" else None,
             camera_distance=est_d if status == "ok" else None)
    return rec, m


def test_errors_follow_from_the_distance_estimate():
    pairs = [_pair("a", 400.0, 400.0), _pair("b", 400.0, 360.0, size=(1920, 1080)),
             _pair("c", 1000.0, 1100.0, sensor=(36.0, 24.0), size=(1500, 1000), yaw=-9.0),
             _pair("d", 500.0, None, status="failed")]
    rows = {r["id"]: r for r in distance_pd.rows_of(pairs)}
    assert sorted(rows) == ["a", "b", "c"]
    assert rows["a"]["rel"] == 0 and rows["a"]["dpd"] == 0 and rows["a"]["native"]
    # 10 % short at 40 cm: the correction 60 x 27 / d grows from 4.05 to 4.5 mm
    assert rows["b"]["rel"] == pytest.approx(-10.0)
    assert rows["b"]["dpd"] == pytest.approx(60 * 27 / 360 - 60 * 27 / 400)
    assert not rows["b"]["native"] and rows["c"]["native"] and rows["c"]["kind"] == "camera"
    assert rows["c"]["dpd"] == pytest.approx(60 * 27 / 1100 - 60 * 27 / 1000)
    assert rows["a"]["correction"] == pytest.approx(60 * 27 / 400)
    assert rows["a"]["photo_err"] == pytest.approx(-2.0)
    groups = dict(distance_pd.groups(list(rows.values())))
    assert [r["id"] for r in groups["phone, other aspect"]] == ["b"]
    assert [r["id"] for r in groups["yaw 8-16 deg"]] == ["c"]
    s = distance_pd.stats(list(rows.values()))
    assert s["n"] == 3 and s["within_1mm"] == 1.0
    assert s["dpd_abs_max"] == pytest.approx(60 * 27 / 360 - 60 * 27 / 400)
    table = distance_pd.table(dict(groups={"phone, other aspect": distance_pd.stats([rows["b"]])}))
    assert "| phone, other aspect | 1 | -10.0 % |" in table
