#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/<target>/.

Each seed is a small, well-formed input of the target's layout (see the
comment at the top of bench/fuzz_<target>.cc), so that the fuzzer starts from
the interesting formats instead of from nothing.  Crash reproducers are
committed beside them by hand, named crash-*; this script leaves them alone.
"""
import os
import struct
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(TOP, "tests", "fuzz")
SEP = b"QXSPLIT\n"


def fixed(text, width):
    b = text.encode("latin-1")[:width]
    return b + b"\0" * (width - len(b))


def prefixed(text, width):
    b = text.encode("latin-1")[: width - 1]
    return bytes([len(b)]) + b + b"\0" * (width - 1 - len(b))


def stored_msg(frm, to, subj, text, orig=(1, 234, 6, 0), dest=(1, 234, 5, 0), attr=0,
               date="01 Mar 97  09:05:07"):
    h = fixed(frm, 36) + fixed(to, 36) + fixed(subj, 72) + fixed(date, 20)
    h += struct.pack("<13H", 0, dest[2], orig[2], 0, orig[1], dest[1], dest[0], orig[0],
                     dest[3], orig[3], 0, attr, 0)
    assert len(h) == 190
    return h + text


ECHO_TEXT = (b"\x01MSGID: 1:234/6 1a2b3c4d\r\x01REPLY: 1:234/7 10000000\r"
             b"\x01PID: Editor 1.0\rHello\tthere, \x03Bcolour and `1F and @X1E and @2A@.\r"
             b"A second line that is rather long and goes on and on past the seventy-nine "
             b"column limit of a base line so that it wraps.\r"
             b"--- Editor 1.0\r * Origin: A system (1:234/6)\rSEEN-BY: 234/5 6\r\x01PATH: 234/6\r")
NET_TEXT = (b"\x01INTL 2:250/1 1:234/6\r\x01TOPT 3\r\x01FMPT 2\r\x01MSGID: 2:250/1.2 00000001\r"
            b"Netmail for you.\r\x01QUERNIX: v1.13F\r")


def rg_header(frm, to, subj, status, text_ptr, text_len, date=1700000000, reply_back=0):
    r = bytes([0]) + struct.pack("<H", 0) + prefixed(frm, 37) * 3
    r += struct.pack("<4H", 1, 234, 7, 0) + bytes([0]) + struct.pack("<H", 0) + prefixed(to, 37) * 3
    r += struct.pack("<4H", 1, 234, 5, 0)
    r += struct.pack("<IHHIBBH", text_ptr, text_len, reply_back, date, 2, status, 0)
    r += prefixed(subj, 41) + prefixed("01 Mar 97  09:05:07", 20) + bytes([0]) + struct.pack("<H", 0)
    r += b"\0\0"
    assert len(r) == 326, len(r)
    return r


def crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


def base(messages):
    """messages: (from, to, subject, status, lines, msgid)."""
    hdr = dat = idx = b""
    for frm, to, subj, status, lines, msgid in messages:
        block = b"".join(bytes([len(l)]) + l for l in lines)
        hdr += rg_header(frm, to, subj, status, len(dat) + 1, len(block))
        dat += block
        m = msgid.encode()
        idx += struct.pack("<I", crc32(m) if m else 0) + m[:100] + b"\0" * (100 - len(m[:100]))
    return hdr, dat, idx


BASE3 = base([
    ("Joe Sysop", "All", "First", 0x02, [b"Hello", b""], "1:234/7 10000000"),
    ("Bob Smith", "Joe Sysop", "Re: First", 0x00, [b"Unsent reply", b" * Origin: x (1:234/7)"], ""),
    ("Ann", "All", "Gone", 0x01, [b"Deleted"], "1:234/7 10000002"),
])


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def jam_base(messages, base_msg_num=1):
    """A JAM base: (.JHR, .JDT, .JDX) of (number, attribute, subfields, text) messages."""
    jhr = bytearray(b"JAM\0" + struct.pack("<5I", 1700003600, 3, len(messages), 0, base_msg_num))
    jhr += bytes(1024 - len(jhr))
    jdt = b""
    jdx = b""
    for number, attribute, subfields, text in messages:
        sub = b"".join(struct.pack("<HHI", i, 0, len(d)) + d for i, d in subfields)
        h = b"JAM\0" + struct.pack("<HHI", 1, 0, len(sub)) + struct.pack("<16I",
            0, 0, 0, 0, 0, 0, 870000000, 0, 1700003600, number, attribute, 0, len(jdt), len(text), 0, 0)
        assert len(h) == 76
        to = next((d for i, d in subfields if i == 3), b"")
        jdx += struct.pack("<II", crc32(to.lower()), len(jhr))
        jhr += h + sub
        jdt += text
    return bytes(jhr), jdt, jdx


def jam_seeds():
    msgs = [(1, 0, [(0, b"1:234/10"), (1, b"1:234/5"), (2, b"Joe Sysop"), (3, b"All"), (6, b"Hello"),
                    (4, b"1:234/10 1a2b3c4d"), (7, b"Editor 1.0"), (2000, b"TZUTC: 0100"),
                    (2001, b"234/5 10"), (2002, b"234/10")], b"Hello there\r--- Ed\r * Origin: x (1:234/10)\r"),
            (2, 0x10, [(2, b"Sysop"), (3, b"Joe"), (9, b"FILE1.ZIP"), (9, b"FILE2.ZIP")], b"Reply\r"),
            (3, 0x80000000, [(2, b"X"), (3, b"Y")], b"")]
    jhr, jdt, jdx = jam_base(msgs)
    write("fuzz_jam_base", "plain", SEP.join([jhr, jdt, jdx, b"\0"]))
    write("fuzz_jam_base", "small_buffer", SEP.join([jhr, jdt, jdx, b"\x01"]))
    write("fuzz_jam_base", "empty", SEP.join([b"", b"", b"", b"\0"]))
    write("fuzz_jam_base", "header_only", SEP.join([jhr[:1024], b"", b"", b"\0"]))
    gap = jdx[:8] + b"\xff" * 16 + jdx[16:]
    jhr2, jdt2, _ = jam_base(msgs, base_msg_num=1)
    write("fuzz_jam_base", "empty_records", SEP.join([jhr2, jdt2, gap + b"\xff" * 8, b"\0"]))
    bad = bytearray(jhr)
    bad[1024 + 8:1024 + 12] = struct.pack("<I", 0xFFFFFF00)
    write("fuzz_jam_base", "bad_subfieldlen", SEP.join([bytes(bad), jdt, jdx, b"\0"]))

    # the JAM toss: 2.MSG, 3.MSG, .JHR, .JDT, .JDX, QUERNIX.CFG, switches
    m2 = stored_msg("Bob Remote", "All", "First", ECHO_TEXT)
    m3 = stored_msg("Ann Remote", "Joe", "FILE1.ZIP FILE2.ZIP",
                    b"\x01INTL 2:250/1 1:234/6\r\x01FMPT 2\r\x01TOPT 3\r\x01FLAGS DIR KFS\r"
                    b"\x01VIA 1:234/6 x\rNet text\r", attr=0x11)
    write("fuzz_jam_toss", "new_base", SEP.join([m2, m3, b"", b"", b"", b"", b"\0"]))
    write("fuzz_jam_toss", "existing", SEP.join([m2, m3, jhr, jdt, jdx, b"", b"\0"]))
    write("fuzz_jam_toss", "filters", SEP.join([m2, m3, jhr, jdt, jdx, b"all,in,message,hello,drop\r\n", b"\x01"]))
    write("fuzz_jam_toss", "torn_index", SEP.join([m2, b"", jhr, jdt, jdx + b"\x01\x02", b"", b"\x06"]))
    write("fuzz_jam_toss", "netmail", SEP.join([m3, b"", b"", b"", b"", b"", b"\x10"]))

    # the JAM scan: .JHR, .JDT, .JDX, switches
    scan_msgs = msgs + [(4, 0, [(2, b"Joe"), (3, b"All"), (9, b"A" * 30), (9, b"B" * 30), (9, b"C" * 30),
                               (11, b"REQ.ZIP\0secret"), (5, b"1:234/10 1a2b3c4d"), (2003, b"DIR"),
                               (8, b"1:234/5 x\r"), (2004, b"0100"), (6, b"S" * 80)], b"Files\r")]
    sjhr, sjdt, sjdx = jam_base(scan_msgs)
    write("fuzz_jam_scan", "echomail", SEP.join([sjhr, sjdt, sjdx, b"\x02"]))
    write("fuzz_jam_scan", "netmail", SEP.join([sjhr, sjdt, sjdx, b"\x01"]))
    write("fuzz_jam_scan", "empty", SEP.join([b"", b"", b"", b"\0"]))
    cut = sjhr[:-5]
    write("fuzz_jam_scan", "cut_last_record", SEP.join([cut, sjdt, sjdx, b"\0"]))
    write("fuzz_jam_scan", "bad_subfieldlen", SEP.join([bytes(bad), jdt, jdx, b"\0"]))


def main():
    # stored messages
    write("fuzz_stored_message", "echomail", stored_msg("Joe Sysop", "All", "Hi", ECHO_TEXT) + SEP + struct.pack("<I", 2))
    write("fuzz_stored_message", "full_fields", stored_msg("N" * 36, "T" * 36, "S" * 72, b"NOECHO", attr=0x09))
    write("fuzz_stored_message", "short", b"Joe Sysop\0" + SEP + b"\x05\0\0")

    # Renegade base: hdr, dat, idx, switches
    h, d, i = BASE3
    for sw, name in ((0x00, "echo"), (0x01, "netmail"), (0x0c | 0x40, "by_date_and_max"),
                     (0x10 | 0x20 | 0x80, "deleted_only_realnames_retear"), (0x02, "no_linking")):
        write("fuzz_renegade_base", name, h + SEP + d + SEP + i + SEP + bytes([sw]))
    # what an interrupted squash leaves: marker, .HD1, .DA1, .ID1
    marker = b"QUERNIX BASE REPLACEMENT\r\nRENAME .DA1 .DAT\r\nRENAME .HD1 .HDR\r\nRENAME .ID1 .IDX\r\nEND\r\n"
    h1, d1, i1 = base([("Joe Sysop", "All", "First", 0x02, [b"Hello"], "1:234/7 10000000")])
    write("fuzz_renegade_base", "interrupted_squash", SEP.join([h, d, i, b"\0", marker, h1, d1, i1]))
    write("fuzz_renegade_base", "half_replaced", SEP.join([h1, d, b"", b"\0", marker, b"", d1, i1]))
    write("fuzz_renegade_base", "unfinished_marker", SEP.join([h, d, i, b"\0", marker[:40], h1, d1, b""]))
    write("fuzz_renegade_base", "no_index", h + SEP + d + SEP + b"NOIDX" + SEP + b"\0")
    bad = bytearray(h)
    struct.pack_into("<IH", bad, 244, 0xFFFFFFF0, 0xFFFF)  # text outside the .DAT file
    write("fuzz_renegade_base", "bad_pointer", bytes(bad) + SEP + d + SEP + i[:104] + SEP + b"\0")

    # toss of an area: 2.MSG, 3.MSG, hdr, dat, idx, cfg, switches
    cfg = b"all,in,from,spammer,drop\r\n1,in,subject,hello,replace,Greetings\r\n!2,in,message,bad word,screen\r\n;comment\r\n"
    m2 = stored_msg("Joe Sysop", "All", "hello", ECHO_TEXT)
    m3 = stored_msg("Bob", "All", "Re: hello", b"\x01MSGID: 1:234/6 5\r\x01REPLY: 1:234/6 1a2b3c4d\rReply text\r")
    write("fuzz_toss_area", "echo_into_base", m2 + SEP + m3 + SEP + h + SEP + d + SEP + i + SEP + cfg + SEP + b"\x04\x00\x00")
    write("fuzz_toss_area", "echo_strip", m2 + SEP + m3 + SEP + SEP + SEP + SEP + SEP + b"\x00\xf2\x04")
    nm = stored_msg("Joe", "Joe Sysop", "Netmail", NET_TEXT, orig=(1, 234, 6, 2), dest=(2, 250, 1, 3), attr=0x0001)
    write("fuzz_toss_area", "netmail", nm + SEP + nm + SEP + SEP + SEP + SEP + SEP + b"\x01\x00\x08")
    write("fuzz_toss_area", "netmail_flags", nm + SEP + SEP + SEP + SEP + SEP + SEP + b"\xe1\x00\x30")

    # text steps: options byte, tab/switch byte, text
    write("fuzz_toss_text", "echo", b"\x00\x68" + ECHO_TEXT)
    write("fuzz_toss_text", "netmail_strip", b"\xf0\x64" + NET_TEXT + b"\x8d\n\x1b[0m\xff high")
    write("fuzz_toss_text", "long_line", b"\x00\x28" + b"word " * 60 + b"\r" + b"x" * 300 + b"\r")

    # filters: cfg, header, text, area
    write("fuzz_filters", "rules", cfg + SEP + stored_msg("Spammer", "All", "hello world", b"")[:190] + SEP + b"A bad word here\r" + SEP + b"\x01")
    write("fuzz_filters", "every_method", b"all,in,to,all,replace,Everybody\nall,in,header,joe,screen\nall,in,all,x,replace,yy,zz\n3,in,from,a,drop\n"
          + SEP + stored_msg("Joe", "All", "Subject", b"")[:190] + SEP + b"xxxx\r" + SEP + b"\x03")
    write("fuzz_filters", "error", b"all,out,from,x,drop\n" + SEP + SEP + SEP)

    # BBS files: RENEGADE.DAT, MBASES.DAT, USERS.DAT, QUERNIX.DAT, AREAFILE.GE, AREAFILE.GEX, SUMMARY.LOG, switches
    rg = bytearray(6448 + 20 * 8)
    for off, text in ((0, "C:\\RG\\DATA\\"), (123, "C:\\RG\\LOGS\\"), (164, "C:\\RG\\MSGS\\"), (5956, "C:\\RG\\NETMAIL\\")):
        rg[off:off + 41] = prefixed(text, 41)
    struct.pack_into("<4H", rg, 6448, 1, 234, 5, 0)
    struct.pack_into("<4H", rg, 6456, 2, 250, 1, 3)

    def area(name, base, msgdir, options=0, state=0x04, typ=1, aka=0, maxm=500):
        r = bytearray(272)
        r[0:41] = prefixed(name, 41)
        r[41:50] = prefixed(base, 9)
        r[50:91] = prefixed(msgdir, 41)
        struct.pack_into("<H", r, 175, maxm)
        r[199], r[200], r[201], r[258] = options, state, typ, aka
        return bytes(r)

    mb = area("General", "GENERAL", "C:\\FIDO\\GENERAL\\") + area("Local", "LOCAL", "", typ=0) + \
        area("Long dir", "LONGDIRX", "C:\\FIDO\\AVERYLONGDIRNAME\\", options=0x02, aka=25)
    users = bytearray(2 * 512)
    users[0:37] = prefixed("SYSOP", 37)
    users[37:74] = prefixed("Joe Sysop", 37)
    users[456] = 254
    cache = bytes([0]) + struct.pack("<HH", 0x5a21, 0x4800) + bytes(62 * 3)
    ge = b"\0" * 64 + fixed("GENERAL", 51) + fixed("C:\\FIDO\\GENERAL\\", 61)
    gex = struct.pack("<4H", 0, 1, 2, 3)
    summary = b"Area GENERAL      3 msgs\r\nArea UNKNOWN 1\r\n  GENERAL  \r\n"
    files = [bytes(rg), mb, bytes(users), cache, ge, gex, summary]
    write("fuzz_renegade_files", "plain", SEP.join(files + [b"\x00\x06"]))
    write("fuzz_renegade_files", "cache_valid", SEP.join(files + [b"\x02\x00"]))
    write("fuzz_renegade_files", "gecho", SEP.join(files + [b"\x01\x01"]))
    write("fuzz_renegade_files", "gecho_no_cache", SEP.join(files + [b"\x05\x07"]))
    write("fuzz_renegade_files", "short_files", SEP.join([bytes(rg[:200]), mb[:300], b"", b"\x01", b"", b"", b"", b"\x03"]))

    # command line: arguments separated by NUL
    for name, args in (("toss_scan", ["toss", "scan", "-X", "-F", "-S1-3,5", "\0\x05"]),
                       ("squash", ["squash", "-D30", "-B", "-H", "-K"]),
                       ("retear", ["scan", "-T", "My tear line", "-G", "C:\\GECHO\\"]),
                       ("conflict", ["toss", "squash", "-N", "-O", "-1", "-2"]),
                       ("usage", ["-?"]), ("more", ["-M"])):
        write("fuzz_options", name, b"\0".join(a.encode("latin-1") for a in args))

    jam_seeds()


if __name__ == "__main__":
    main()
    sys.exit(0)
