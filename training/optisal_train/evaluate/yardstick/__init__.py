"""A yardstick for real photos without labels: how steady the measurements stay under
harmless changes of the photo, measured through `optisal-measure --json`
(`python3 -m optisal_train.evaluate.yardstick --help`). Its parts:

  variants      the changes of a photo that should move nothing
  figures       a record's quantities, their spread over a photo's variants, a set's figures
  labels        hand-made labels and a record's errors against them
  sets          the photo sets, measured through the tool, and their subsets
  spread_sheet  the contact sheet of a set's largest spreads
  tables        the Markdown tables
  rule          the ship rule: a candidate's figures against the baseline's, clause by clause
  timing        both models' run times under a cpuset cgroup, and their architecture
  cli           the command line
"""

# The names other modules use, at the package's top as well.
from .figures import QUANTITIES, photo_spreads, quantities, set_summary, spread, truth_summary  # noqa: E402,F401
from .labels import LABEL_FIELDS, label_errors, label_geometry, label_summary, level_points, read_labels  # noqa: E402,F401
from .variants import VARIANTS, variant_image  # noqa: E402,F401
