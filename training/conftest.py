"""pytest's setup for the training tests: training/ goes on PYTHONPATH too, so that
the tools the tests start as subprocesses (python3 -m optisal_train...) import the
same package."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, os.environ.get("PYTHONPATH")) if p)
