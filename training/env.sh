# Sourced by the run scripts of training/: the repository as the working folder,
# Debian's Python with training/ on its path, CACHE (training/optisal_train/paths.py:
# OPTISAL_CACHE, by default ../cache beside the repo) and the number of cores.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
py=/usr/bin/python3
export PYTHONPATH="$repo/training${PYTHONPATH:+:$PYTHONPATH}"
cache=$("$py" -m optisal_train.paths CACHE)
cores=$(nproc 2>/dev/null || echo 2)
