"""Types of the public signatures.

Annotations only: nothing here is called at run time, and the arguments are
checked and converted by :mod:`velmora._args` whatever their static type.
"""

from typing import TYPE_CHECKING, Any, Literal, Protocol, Sequence, SupportsIndex, Union

import jax
import numpy as np

if TYPE_CHECKING:
    from jax.experimental.sparse import BCOO, BCSR


class ScipySparse(Protocol):
    """What a ``scipy.sparse`` matrix or array offers and the functions use.

    A protocol rather than scipy's classes: scipy is no dependency (and
    ships no type information), and the functions recognise its matrices by
    these same attributes.
    """

    @property
    def shape(self) -> tuple[int, ...]: ...

    @property
    def nnz(self) -> int: ...

    def tocoo(self) -> Any: ...


#: A matrix object in place of the coordinates ``Ai, Aj, Ax``.
SparseMatrix = Union["BCOO", "BCSR", ScipySparse]

#: Indices, values and right-hand sides: arrays, scalars and (nested) lists
#: of numbers, as the functions convert them.
ArrayLike = Union[jax.typing.ArrayLike, Sequence[complex], Sequence[Sequence[complex]]]

#: A static integer (Python's or NumPy's); floats and strings are refused.
Index = SupportsIndex

#: KLU's solve: ``A``, ``A.T`` or ``A^H`` (scipy's letters or booleans).
Trans = Union[bool, np.bool_, Literal["N", "T", "H"]]
