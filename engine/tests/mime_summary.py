#!/usr/bin/python3
"""Reads a message as the writer produced it (dot-stuffed, as sent after
DATA), plays the SMTP server's part (RFC 5321 section 4.5.2: the data ends at
a line holding a single '.', a leading '.' is removed), parses the result with
Python's email package and prints a flat summary on stdout: one
"key<TAB>value" line per item, with backslash, TAB, CR and LF in values
escaped as \\, \t, \r and \n."""
import email
import email.header
import email.policy
import hashlib
import sys


def unstuff(raw):
    stream = raw + b"\r\n.\r\n"
    lines = stream.split(b"\r\n")
    out = []
    rest = None
    for i, line in enumerate(lines):
        if line == b".":
            rest = b"\r\n".join(lines[i + 1:])
            break
        out.append(line[1:] if line.startswith(b".") else line)
    return b"\r\n".join(out), rest


def decoded_header(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def main():
    raw = open(sys.argv[1], "rb").read()
    data, rest = unstuff(raw)
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    summary = {
        "after_end": rest.decode("latin-1") if rest is not None else None,
        "bare_lf": b"\n" in raw.replace(b"\r\n", b""),
        "bare_cr": b"\r" in raw.replace(b"\r\n", b""),
        "max_line": max(len(l) for l in raw.split(b"\r\n")),
        "headers": [[k, v] for k, v in msg.items()],
        "decoded": {},
        "defects": [],
        "parts": [],
    }
    for k, v in msg.items():
        summary["decoded"].setdefault(k, decoded_header(v))
    for part in msg.walk():
        summary["defects"] += [type(d).__name__ for d in part.defects]
        info = {
            "type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "cte": part.get("Content-Transfer-Encoding"),
            "filename": part.get_filename(),
            "disposition": part.get_content_disposition(),
            "cid": part.get("Content-ID"),
            "boundary": part.get_boundary(),
            "header_names": list(part.keys()),
        }
        if not part.is_multipart():
            payload = part.get_payload(decode=True) or b""
            info["sha256"] = hashlib.sha256(payload).hexdigest()
            info["size"] = len(payload)
            if part.get_content_maintype() == "text":
                info["text"] = payload.decode(part.get_content_charset() or "ascii", "replace")
        summary["parts"].append(info)
    flat = {}

    def put(key, value):
        if isinstance(value, dict):
            for k, v in value.items():
                put(key + "." + str(k), v)
        elif isinstance(value, list):
            flat[key + ".count"] = len(value)
            for i, v in enumerate(value):
                put(key + "." + str(i), v)
        else:
            flat[key] = value

    for k, v in summary.items():
        put(k, v)
    out = []
    for k, v in flat.items():
        if v is None:
            v = "<none>"
        elif isinstance(v, bool):
            v = "true" if v else "false"
        v = str(v).replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")
        out.append(k + "\t" + v)
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))


main()
