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
        # a name that ends in ")" names a call as it is written ("P(v, t)")
        label = func_name if func_name.endswith(")") else func_name + "()"
        raise TypeError("%s got an unexpected keyword argument %r" % (label, unknown[0]))
    values = dict(defaults)
    values.update(kwargs)
    return values


def is_number(x):
    """True for Python and NumPy real or complex scalars (not bool)."""
    return isinstance(x, numbers.Number) and not isinstance(x, bool)


def with_signature(text):
    """Decorator giving a function or class the signature `text` (say
    "(a, *, b=1)") for help() and inspect under CPython 3, where functions
    that take their keyword-only arguments as **kwargs would show only
    that.  CPython 2.7 has no keyword-only syntax: nothing changes there."""
    def decorate(obj):
        if sys.version_info[0] >= 3:
            import inspect
            namespace = {}
            exec("def f%s: pass" % text, namespace)
            obj.__signature__ = inspect.signature(namespace["f"])
        return obj
    return decorate
