# Each wrong line names the error codes mypy must report for it.
import numpy as np

import scores

data = np.ones(6, np.float32)
source_indexes = np.zeros(6, np.int32)
wide_data = np.ones(6, np.float64)
wide_indexes = np.zeros(6, np.int64)

scores._score_indexed(data=data, source_indexes=source_indexes, score="mean", process_num=2)  # E: call-arg
scores._score_indexed(data, source_indexes, "mean", 2.0)  # E: arg-type
scores._score_indexed(data, source_indexes, "mean")  # E: call-arg
scores._score_indexed(wide_data, source_indexes, "mean", 2)  # E: arg-type
scores._score_indexed(data, wide_indexes, "mean", 2)  # E: arg-type
scores._score_indexed(data, source_indexes, 1, 2)  # E: arg-type
scores._score_exhaustive(data, 4, "mean", process_num=2)  # E: call-arg
scores._score_exhaustive(data, 4.0, "mean", 2)  # E: arg-type
scores._score_exhaustive(data, 4, "mean")  # E: call-arg
count: int = scores._score_exhaustive(data, 4, "mean", 2)  # E: assignment
