"""Reading a manifest that the generator may still be writing."""
import json

import pytest

from optisal_train.manifest import read_manifest


def test_manifest_reader_leaves_out_a_line_being_written(tmp_path):
    path = tmp_path / "manifest.jsonl"
    path.write_text(json.dumps({"id": "1"}) + "\n\n" + json.dumps({"id": "2"}) + "\n" + '{"id": "3", "ima')
    assert [r["id"] for r in read_manifest(str(path))] == ["1", "2"]
    assert read_manifest(str(tmp_path / "none.jsonl"), missing_ok=True) == []
    with pytest.raises(OSError):
        read_manifest(str(tmp_path / "none.jsonl"))
