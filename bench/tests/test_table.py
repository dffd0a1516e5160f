#!/usr/bin/env -S /usr/bin/python3
"""The benchmark table's reading of Google Benchmark's JSON: aggregates over repetitions."""
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import table  # noqa: E402


def aggregate(run, stat, **counters):
    return dict(name=run + "_" + stat, run_name=run, run_type="aggregate", aggregate_name=stat, **counters)


class RunTest(unittest.TestCase):
    def run_of(self, rows):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "run.json")
            with open(path, "w") as f:
                json.dump({"benchmarks": rows}, f)
            return table.Run(path)

    def test_repeated_benchmarks_are_read_by_their_median_and_the_rest_by_their_row(self):
        level = "measure/1280x960/level/1/0/iterations:1/repeats:5/manual_time"
        r = self.run_of([
            aggregate(level, "mean", ms=30.0, ok=0.8),
            aggregate(level, "median", ms=20.0, ok=1.0),
            aggregate(level, "stddev", ms=9.0, ok=0.4),
            dict(name="throughput/1280x960/iterations:5/real_time/threads:2", run_name="throughput/1280x960/"
                 "iterations:5/real_time/threads:2", run_type="iteration", items_per_second=70.0),
            dict(name="peer/yolov8n_640/iterations:1/repeats:5/manual_time", run_type="iteration",
                 run_name="peer/yolov8n_640/iterations:1/repeats:5/manual_time", error_occurred=True,
                 error_message="no peer model")])
        self.assertEqual(r.counter("measure/1280x960/level", "ms"), 20.0)
        self.assertEqual(r.counter("measure/1280x960/level", "ok", mean=True), 0.8)  # not every call succeeded
        self.assertEqual(r.counter("throughput/1280x960", "items_per_second"), 70.0)
        self.assertIsNone(r.counter("peer/yolov8n_640", "ms"))
        self.assertEqual(r.error("peer/yolov8n_640"), "no peer model")
        self.assertEqual(r.error("peak/matmul2048"), "not run")


if __name__ == "__main__":
    unittest.main()
