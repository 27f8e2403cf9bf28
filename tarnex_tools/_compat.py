"""What differs between the interpreter generations, and argument helpers."""
import numbers
import sys

if sys.version_info[0] < 3:
    string_types = (basestring,)  # noqa: F821 (CPython 2.7)
else:
    string_types = (str,)


def keyword_only(func_name, kwargs, defaults):
    """Values of the keyword-only arguments `defaults` taken from `kwargs`.

    Emulates keyword-only arguments on both interpreter generations: an
    unknown keyword raises TypeError as the interpreter would.
    """
    unknown = sorted(set(kwargs) - set(defaults))
    if unknown:
        raise TypeError("%s() got an unexpected keyword argument %r" % (func_name, unknown[0]))
    values = dict(defaults)
    values.update(kwargs)
    return values


def is_number(x):
    """True for Python and NumPy real or complex scalars (not bool)."""
    return isinstance(x, numbers.Number) and not isinstance(x, bool)
