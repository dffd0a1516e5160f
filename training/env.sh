# Sourced by the run scripts of training/: the repository as the working folder,
# the training environment's Python (scripts/setup.sh --training: Debian's Python and
# training/requirements.txt) with training/ on its path, CACHE
# (training/optisal_train/paths.py: OPTISAL_CACHE, by default ../cache beside the repo),
# the model hub's download cache under it (CACHE/hub, unless HF_HUB_CACHE is set) and
# the number of cores.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
py=$repo/.venv-training/bin/python
[ -x "$py" ] || { echo "training: run scripts/setup.sh --training first" >&2; exit 1; }
export PYTHONPATH="$repo/training${PYTHONPATH:+:$PYTHONPATH}"
cache=$("$py" -m optisal_train.paths CACHE)
export HF_HUB_CACHE=${HF_HUB_CACHE:-$cache/hub}
cores=$(nproc 2>/dev/null || echo 2)
