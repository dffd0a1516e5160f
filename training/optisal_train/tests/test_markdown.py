import pytest

from optisal_train import markdown

BEGIN, END = markdown.markers("some table")


@pytest.mark.parametrize("text", [
    "no markers\n",
    "%s\nbegun, never ended\n" % BEGIN,
    "%s\nended before it begins\n%s\n" % (END, BEGIN),
    "<!-- other table: begin -->\nx\n<!-- other table: end -->\n",
])
def test_a_file_without_both_markers_is_left_alone(tmp_path, text):
    p = tmp_path / "doc.md"
    p.write_text(text)
    assert not markdown.replace_block(str(p), "some table", "| new |\n")
    assert p.read_text() == text and markdown.read_block(str(p), "some table") is None


def test_only_the_block_between_its_markers_changes(tmp_path):
    p = tmp_path / "doc.md"
    other = "<!-- other table: begin -->\nkept\n<!-- other table: end -->\n"
    p.write_text("# doc\nabove\n%s\nold\nlines\n%s\nbelow\n%s" % (BEGIN, END, other))
    assert markdown.replace_block(str(p), "some table", "| new |")  # a line end is added
    assert p.read_text() == "# doc\nabove\n%s\n| new |\n%s\nbelow\n%s" % (BEGIN, END, other)
    assert markdown.read_block(str(p), "some table") == "| new |\n"
    assert markdown.read_block(str(p), "other table") == "kept\n"
    # written again with what it holds, the file stays the same
    before = p.read_text()
    markdown.replace_block(str(p), "some table", markdown.read_block(str(p), "some table"))
    assert p.read_text() == before
