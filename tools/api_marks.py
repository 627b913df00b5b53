#!/usr/bin/env python3
"""Finds the declarations of C++ headers that need CHAINKIT_API, the export mark
(platform/cxx20.hpp): functions declared at namespace scope and not defined
inline, extern variables, and every class defined at namespace scope (its
members, typeinfo and vtable, and the identity of templates instantiated over
it, such as a Value's type tag, must be one across the shared libraries). The libraries are built with hidden visibility, so a shared build
exports only what carries the mark.

  tools/api_marks.py --check HEADER...   lists the unmarked ones; status 1 if any
  tools/api_marks.py --fix HEADER...     adds the mark on each declaration line

The mark goes on the declaration's first line, after any [[...]] attributes:
`class CHAINKIT_API Logger {`, `[[nodiscard]] CHAINKIT_API Error Parse(...);`,
`CHAINKIT_API extern const Kind ErrX;`. A line whose declaration must stay
unexported says so with a trailing `// not exported`.
"""
import re
import sys

MARK = "CHAINKIT_API"
SKIP_START = re.compile(
    r"^\s*(inline\b|constexpr\b|consteval\b|template\b|static_assert\b|using\b|typedef\b|"
    r"return\b|#|//|/\*|\*|friend\b|namespace\b|enum\b|concept\b|\}|\{|public:|private:|protected:)")
CLASS_START = re.compile(r"^\s*(?:\[\[[^\]]*\]\]\s*)*(class|struct)\s+(?!" + MARK + r")(\w+)\b(?!\s*;)")
ATTRS = re.compile(r"^(\s*(?:\[\[[^\]]*\]\]\s*)*)")


def blank_literals(text):
    """The text with comments, strings and character literals blanked out
    (newlines kept), so braces and semicolons in them count for nothing."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            j = text.find("\n", i)
            while j > 0 and text[j - 1] == "\\":
                j = text.find("\n", j + 1)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def analyse(lines):
    """Returns [(line index, kind)] of declarations that need the mark."""
    text = blank_literals("\n".join(lines))
    found = []
    # Block kinds: "ns" (namespace, extern "C"), ["class", line, needs],
    # "other" (bodies, enums, initialisers).
    stack = []
    stmt = ""
    start = None
    line = 0
    template_next = False
    for c in text:
        if c == "\n":
            line += 1
            stmt += " "
            continue
        if start is None and not c.isspace():
            start = line
        if c in "{}" and stmt.count("(") > stmt.count(")"):
            stmt += c  # a default argument's braces
            continue
        if c == "{":
            s = " ".join(stmt.split())
            in_ns = all(k == "ns" for k in stack)
            top = stack[-1] if stack else "ns"
            plain = ATTRS.sub("", s)
            is_template = template_next or plain.startswith("template")
            if re.match(r"^(inline\s+)?namespace\b", plain) or plain.startswith('extern "C"'):
                stack.append("ns")
            elif (in_ns or (isinstance(top, list) and top[0] == "class")) and \
                    re.match(r"^(class|struct)(\s+\[\[[^\]]*\]\])*\s+[\w:]+", plain) and \
                    "(" not in plain.split("<")[0] and \
                    "=" not in plain and not is_template:
                marked = MARK in plain
                # A class nested in a marked (or needing) class takes its mark.
                nested = isinstance(top, list)
                stack.append(["class", start, False, marked or nested])
            else:
                stack.append("other")
            stmt, start, template_next = "", None, False
        elif c == "}":
            if stack:
                k = stack.pop()
                # Every class: its type's visibility is that of its typeinfo,
                # vtable and the template instances made over it (a Value's
                # type tag), which must be one across the libraries.
                if isinstance(k, list) and not k[3] and "not exported" not in lines[k[1]]:
                    found.append((k[1], "class"))
                if isinstance(k, list) and k[2] and stack and isinstance(stack[-1], list):
                    stack[-1][2] = True
            stmt, start = "", None
        elif c == ";":
            s = " ".join((stmt).split())
            top = stack[-1] if stack else "ns"
            in_ns = all(k == "ns" for k in stack)
            plain = ATTRS.sub("", s)
            is_template = template_next or plain.startswith("template")
            raw = lines[start] if start is not None else ""
            if start is None or "not exported" in raw or MARK in s or is_template:
                pass
            elif in_ns:
                if re.match(r"^(class|struct)\s+\w+$", plain):
                    # A declaration ahead of the class needs no mark (one
                    # after the class's definition must not have it), unless
                    # a template is named over the class before its
                    # definition, as value.hpp's List over Value.
                    pass
                elif re.match(r"^extern\b", plain) and "(" not in plain:
                    found.append((start, "variable"))
                elif "(" in plain and not SKIP_START.match(plain) \
                        and not re.search(r"=\s*(delete|default)$", plain) \
                        and not re.match(r"^static\b", plain) \
                        and not re.match(r"^(class|struct|union)\b", plain) \
                        and re.match(r"^[\w:<>,\s&*]+[\s&*]~?[\w:]+\s*\(", plain.split("(")[0] + "("):
                    found.append((start, "function"))
            elif isinstance(top, list) and top[0] == "class":
                if "(" in plain and not re.search(r"=\s*(delete|default|0)$", plain) \
                        and not re.match(r"^(friend|using|typedef|template|constexpr|inline)\b", plain) \
                        and not re.search(r"\)\s*(const\s*)?(noexcept\s*)?:", plain):
                    top[2] = True
                elif re.match(r"^static\s+(?!constexpr|inline)", plain) or re.search(r"\bvirtual\b", plain):
                    top[2] = True
            stmt, start, template_next = "", None, False
        elif c == ">" and re.match(r"^\s*template\s*<", stmt) and stmt.count("<") == stmt.count(">") + 1:
            # "template <...>" ends: what follows is a template (an explicit
            # specialisation, "template <>", is not).
            template_next = stmt.replace(" ", "").strip() != "template<"
            stmt, start = "", None
        else:
            stmt += c
    return found


def fix_line(line, kind):
    if kind == "class":
        return re.sub(r"\b(class|struct)((?:\s+\[\[[^\]]*\]\])*)\s+(?=[\w:])",
                      r"\1\2 " + MARK + " ", line, count=1)
    m = ATTRS.match(line)
    return line[:m.end()] + MARK + " " + line[m.end():]


def main():
    mode, paths = sys.argv[1], sys.argv[2:]
    status = 0
    for path in paths:
        with open(path) as f:
            lines = f.read().split("\n")
        for i, kind in sorted(set(analyse(lines))):
            if mode == "--check":
                print(f"{path}:{i + 1}: {kind} without {MARK}: {lines[i].strip()}")
                status = 1
            else:
                lines[i] = fix_line(lines[i], kind)
        if mode == "--fix":
            with open(path, "w") as f:
                f.write("\n".join(lines))
    return status


if __name__ == "__main__":
    sys.exit(main())
