import numpy as np
import numpy.typing as npt

import scores

data = np.array([1, -2, 4, 0, 2, 7], dtype=np.float32)
source_indexes = np.array([3, 3, 5, 5, 5, 9], dtype=np.int32)

sources, result = scores._score_indexed(data, source_indexes, "mean", 2)
checked: tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]] = (sources, result)
scores._score_indexed(data.astype(np.float16), source_indexes.astype(np.int16), b"median", np.int64(2))
scores._score_indexed([1.0, 2.0], [0, 1], bytearray(b"mean"), 1)

exhaustive: npt.NDArray[np.float32] = scores._score_exhaustive(np.ones(3, np.float32), 3, "median", 1)
scores._score_exhaustive([0.5, 1, 2], np.int32(3), "mean", True)
