"""Generated blocks of the Markdown files: what lies between a pair of markers

    <!-- NAME: begin -->
    ...
    <!-- NAME: end -->

is written by a program (the accuracy and real-photo tables, the sample's output) and
replaced whole when it runs again; the rest of the file is left as it is."""


def markers(name):
    return "<!-- %s: begin -->" % name, "<!-- %s: end -->" % name


def read_block(path, name):
    """The text between the markers of name in the file (without the marker lines'
    line ends), or None when the file lacks them."""
    begin, end = markers(name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if begin not in text or end not in text.split(begin, 1)[1]:
        return None
    inner = text.split(begin, 1)[1].split(end, 1)[0]
    return inner[1:] if inner.startswith("\n") else inner


def replace_block(path, name, block):
    """Puts block (a line end added where it has none) between the markers of name in
    the file, in place of what stood there; answers whether the file had them (a file
    without them is left alone)."""
    begin, end = markers(name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if begin not in text or end not in text.split(begin, 1)[1]:
        return False
    head, rest = text.split(begin, 1)
    tail = rest.split(end, 1)[1]
    body = block if not block or block.endswith("\n") else block + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(head + begin + "\n" + body + end + tail)
    return True
