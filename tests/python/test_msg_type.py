"""MsgType: the device family enumeration."""

import pytest
import stridekit
from stridekit import MsgType

MEMBERS = [
    ("Quill", 0), ("Tarn", 1), ("Vesper", 3), ("VesperV1_5", 4), ("Ember", 5), ("EmberV2", 6),
    ("Solace", 2), ("Pike", 7), ("Orb", 8), ("Lark", 9), ("Flint", 10), ("Hood", 11), ("Slate", 12),
    ("Mist", 13), ("Chime", 15), ("Halo", 16), ("Treadmill", 19),
]


def test_members_in_declaration_order_with_values_and_reprs():
    declared = [n for n, v in vars(MsgType).items() if isinstance(v, MsgType)]
    assert declared == [n for n, _ in MEMBERS]
    for name, value in MEMBERS:
        member = getattr(MsgType, name)
        assert member.int_value == value and int(member) == value
        assert repr(member) == str(member) == f"MsgType.{name}"
        assert member is getattr(MsgType, name)


@pytest.mark.parametrize("value,name", [(19, "Treadmill"), (275, "Treadmill"), (-237, "Treadmill"),
                                        (256, "Quill"), (2, "Solace"), (True, "Tarn")])
def test_constructor_takes_the_low_eight_bits(value, name):
    made = MsgType(value)
    assert made == getattr(MsgType, name)
    assert made is not getattr(MsgType, name)
    assert MsgType(value=value) == made


@pytest.mark.parametrize("value", [14, 17, 18, 255, -1])
def test_values_that_are_no_member_panic(value):
    with pytest.raises(stridekit.PanicException, match="^Invalid value for enum MsgType$"):
        MsgType(value)


@pytest.mark.parametrize("value,exc", [("19", TypeError), (19.0, TypeError), (None, TypeError),
                                       (2**64, OverflowError)])
def test_constructor_argument_errors(value, exc):
    with pytest.raises(exc):
        MsgType(value)


class Index:
    def __index__(self):
        return 19


class Raising:
    def __index__(self):
        raise ValueError("boom")


@pytest.mark.parametrize("other,equal", [
    (MsgType.Treadmill, True), (MsgType(19), True), (19, True), (Index(), True),
    (275, False), (-237, False), ("Treadmill", False), (None, False), (Raising(), False),
    (MsgType.Slate, False), (12, False),
])
def test_equality(other, equal):
    assert (MsgType.Treadmill == other) is equal
    assert (MsgType.Treadmill != other) is (not equal)


def test_constructor_accepts_index_objects():
    assert MsgType(Index()) == MsgType.Treadmill


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_is_refused(op):
    with pytest.raises(TypeError):
        eval(f"MsgType.Quill {op} MsgType.Tarn")
    with pytest.raises(TypeError):
        eval(f"MsgType.Quill {op} 1")


def test_unhashable_and_not_subclassable():
    with pytest.raises(TypeError):
        hash(MsgType.Treadmill)
    with pytest.raises(TypeError):
        {MsgType.Treadmill}
    with pytest.raises(TypeError):
        type("Sub", (MsgType,), {})


def test_text_signature():
    assert MsgType.__text_signature__ == "(value)"
