#!/usr/bin/python3
"""Reads messages as a mail client would and checks that each one shows
exactly one recipient, the envelope's. Called either with pairs of
arguments (message file, envelope recipient), the file holding the message
as the server stored it, or with "--sink DIR" for every message the SMTP
sink in DIR stored (its events name the file and the envelope). Prints one
line per message: the envelope recipient, a TAB, then "ok", or "bad" and
the reasons, TAB-separated; CR and LF in the line are escaped."""
import email
import email.errors
import email.headerregistry
import email.policy
import email.utils
import json
import os
import sys


def mailbox(addr_spec):
    """(local part, domain) of an addr-spec, quoting undone, for comparing
    the same address written two ways ("a."@x and a.@x)."""
    try:
        a = email.headerregistry.Address(addr_spec=addr_spec)
        return (a.username, a.domain)
    except (ValueError, IndexError, email.errors.HeaderParseError):
        # An envelope address whose local part the server took out of its
        # quotes: split at its last '@'.
        local, _, domain = addr_spec.rpartition("@")
        return (local, domain)


def check(raw, envelope):
    problems = []
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    # RFC 5322 section 3.6.3: a message carries at most one To; Cc and Bcc
    # (and their Resent- forms) would add recipients the envelope lacks.
    to_fields = msg.get_all("To", [])
    if len(to_fields) != 1:
        problems.append("%d To headers" % len(to_fields))
    for name in ("Cc", "Bcc", "Resent-To", "Resent-Cc", "Resent-Bcc"):
        if msg.get_all(name):
            problems.append("%s header: %r" % (name, msg.get_all(name)))
    if to_fields:
        header = msg["To"]
        shown = [a.addr_spec for a in header.addresses]
        if [mailbox(a) for a in shown] != [mailbox(envelope)]:
            problems.append("To reads as %r" % shown)
        groups = [g.display_name for g in header.groups if g.display_name is not None]
        if groups:
            problems.append("To holds groups %r" % groups)
        listed = [a for _, a in email.utils.getaddresses([str(v) for v in to_fields])]
        if [mailbox(a) for a in listed] != [mailbox(envelope)]:
            problems.append("getaddresses reads To as %r" % listed)
    # The sender fields hold one mailbox each, whatever their names hold.
    for name in ("From", "Reply-To", "Disposition-Notification-To"):
        for value in msg.get_all(name, []):
            # Read as an address list whatever the registry knows the name as.
            value = email.policy.default.header_factory("Reply-To", str(value))
            if len(value.addresses) != 1:
                problems.append("%s reads as %r" % (name, [a.addr_spec for a in value.addresses]))
    return problems


def main():
    args = sys.argv[1:]
    pairs = []
    if args[:1] == ["--sink"]:
        maildir = os.path.join(args[1], "maildir")
        with open(os.path.join(maildir, "events.jsonl"), encoding="utf-8") as f:
            for line in f:
                event = json.loads(line) if line.strip() else {}
                if event.get("event") != "message":
                    continue
                rcpts = event["rcpt_tos"]
                pairs.append((os.path.join(maildir, event["file"]), rcpts[0] if len(rcpts) == 1 else rcpts))
    else:
        pairs = list(zip(args[0::2], args[1::2]))
    out = []
    for path, envelope in pairs:
        if isinstance(envelope, list):
            result = ["bad", "%d envelope recipients" % len(envelope)]
            envelope = ",".join(envelope)
        else:
            with open(path, "rb") as f:
                problems = check(f.read(), envelope)
            result = ["ok"] if not problems else ["bad"] + problems
        line = "\t".join([envelope] + result)
        out.append(line.replace("\r", "\\r").replace("\n", "\\n"))
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8", "replace"))


main()
