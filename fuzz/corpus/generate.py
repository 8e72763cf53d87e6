#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into the folder of its name beside this file.

The seeds are valid exchanges of every function, exceptions, the wire examples the unit tests
use, and a few replies each framing must refuse. The layouts are those the targets describe
(fuzz/modbusreply.h, fuzz/fuzz_settingsfile.cpp, fuzz/fuzz_pagetext.cpp). Run it again after
changing a layout; the files it writes are kept in the repository.
"""

import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent

# --- Modbus: request header, then the reply ------------------------------------------------

KINDS = {"r1": 0, "r2": 1, "r3": 2, "r4": 3, "r7": 4, "r8": 5, "w5": 6, "w6": 7, "w15": 8, "w16": 9}
STATIONS = {247: 0, 1: 1, 0: 2, 2: 3}


def request(kind, station, address, quantity, value=0, write_fails=False):
    head = KINDS[kind] | STATIONS[station] << 4 | (0x40 if write_fails else 0)
    return bytes([head]) + address.to_bytes(2, "big") + quantity.to_bytes(2, "big") + (
        value & 0xFFFF).to_bytes(2, "big")


def crc16(frame):
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def tcp(unit, pdu, transaction=0, protocol=0, length=None):
    length = len(pdu) + 1 if length is None else length
    return (transaction.to_bytes(2, "big") + protocol.to_bytes(2, "big") +
            length.to_bytes(2, "big") + bytes([unit]) + pdu)


def rtu(station, pdu):
    frame = bytes([station]) + pdu
    return frame + crc16(frame)


H = bytes.fromhex

# (name, request, PDU of the reply, station the reply comes from); both framings get these.
EXCHANGES = [
    ("read-coils-0-10", request("r1", 247, 0, 10), H("01 02 55 01"), 247),
    ("read-inputs-100-3", request("r2", 247, 100, 3), H("02 01 05"), 247),
    ("read-holding-10-2", request("r3", 247, 10, 2), H("03 04 00 01 00 02"), 247),
    ("read-holding-65532-4", request("r3", 247, 65532, 4), H("03 08 12 34 FF FF 00 00 80 00"), 247),
    ("read-input-registers-0-3-station-1", request("r4", 1, 0, 3), H("04 06 00 0A 00 0B 00 0C"), 1),
    ("status-07", request("r7", 247, 0, 0), H("07 6D"), 247),
    ("diagnostics-08-echo", request("r8", 247, 0, 0), H("08 00 00 00 00"), 247),
    ("write-coil-3-on", request("w5", 247, 3, 1, 1), H("05 00 03 FF 00"), 247),
    ("write-register-10-minus-1", request("w6", 247, 10, 1, -1), H("06 00 0A FF FF"), 247),
    ("write-coils-0-10", request("w15", 247, 0, 10, 1), H("0F 00 00 00 0A"), 247),
    ("write-registers-10-2", request("w16", 247, 10, 2, 1), H("10 00 0A 00 02"), 247),
    ("exception-illegal-address", request("r3", 247, 10, 2), H("83 02"), 247),
    ("exception-illegal-function-coils", request("r1", 247, 0, 16), H("81 01"), 247),
    ("exception-gateway-target", request("r4", 1, 100, 4), H("84 0B"), 1),
    ("exception-to-write-16", request("w16", 247, 0, 3, 7), H("90 04"), 247),
    ("exception-code-9", request("r3", 247, 0, 1), H("83 09"), 247),
    ("reply-of-another-station", request("r3", 247, 10, 2), H("03 04 00 07 00 07"), 9),
    ("reply-of-another-function", request("r3", 247, 10, 2), H("04 04 00 07 00 07"), 247),
    ("fewer-bytes-than-asked", request("r3", 247, 10, 2), H("03 02 00 07"), 247),
    ("station-without-image", request("r3", 2, 0, 2), H("03 04 00 01 00 02"), 2),
    ("write-fails-on-the-port", request("r3", 247, 10, 2, write_fails=True),
     H("03 04 00 01 00 02"), 247),
]


def write_modbus_corpora():
    tcp_seeds = {name: req + tcp(station, pdu) for name, req, pdu, station in EXCHANGES}
    tcp_seeds.update({
        # The wire examples of the unit tests, to requests of unit 247.
        "wire-read-2-registers": request("r3", 247, 10, 2) +
        H("00 00 00 00 00 07 F7 03 04 00 01 00 02"),
        "wire-exception-illegal-address": request("r3", 247, 10, 2) + H("00 00 00 00 00 03 F7 83 02"),
        # A late answer to an earlier request, then the answer.
        "late-reply-then-reply": request("r3", 247, 10, 2) + tcp(247, H("03 04 00 09 00 09"), 5) +
        tcp(247, H("03 04 00 01 00 02")),
        "another-protocol": request("r3", 247, 10, 2) + tcp(247, H("03 04 00 01 00 02"), protocol=1),
        "length-past-the-reply": request("r3", 247, 10, 2) + tcp(247, H("03 04 00 01 00 02"), length=9),
        "length-of-no-reply": request("r3", 247, 10, 2) + tcp(247, H("03 04 00 01"), length=300),
        "unit-0": request("w6", 0, 10, 1, 5) + tcp(0, H("06 00 0A 00 05")),
    })
    rtu_seeds = {name: req + rtu(station, pdu) for name, req, pdu, station in EXCHANGES}
    rtu_seeds.update({
        "wire-write-2-registers": request("w16", 247, 10, 2, 1) + H("F7 10 00 0A 00 02 75 5C"),
        "wire-exception-illegal-address": request("r3", 1, 0, 10) + H("01 83 02 C0 F1"),
        "bad-crc": request("r3", 247, 10, 2) + rtu(247, H("03 04 00 01 00 02"))[:-1] + b"\x00",
        "garbage-then-silence": request("r3", 247, 10, 2) + H("F7 66 01 02 03 04 05"),
        "broadcast-write": request("w6", 0, 10, 1, 5),
        "broadcast-read": request("r3", 0, 10, 2) + rtu(0, H("03 04 00 01 00 02")),
    })
    write_corpus("modbus_tcp", tcp_seeds)
    write_corpus("modbus_rtu", rtu_seeds)


# --- settings file: section, key, value, each ended by NUL; then the file ---------------------

def settings(section, key, value, text):
    return section.encode() + b"\0" + key.encode() + b"\0" + value.encode() + b"\0" + text


PROGRAM_FILE = (b"[SETUP]\nPOS_TOP=260\nPOS_LEFT=807\nHTML=/opt/q/demo.html\nCOMDEV=TCP\n"
                b"MODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=1502\nMODBUS_ID=1\nDEV=1\n")


def write_settings_corpus():
    write_corpus("settingsfile", {
        "existing-key": settings("SETUP", "POS_TOP", "300", PROGRAM_FILE),
        "new-key": settings("SETUP", "COMPORT", "ttyUSB0", PROGRAM_FILE),
        "new-section": settings("OTHER", "X", "1", PROGRAM_FILE),
        "missing-file": settings("SETUP", "COMDEV", "RTU", b""),
        "crlf-and-byte-order-mark": settings(
            "setup", "html", "b.html", b"\xEF\xBB\xBF[SETUP]\r\nHTML=a.html\r\nDEV=0\r\n"),
        "comments-blanks-and-case": settings(
            "SETUP", "APP_CAPTIOn", "Plant",
            b"; by hand\n# too\n[ setup ]\n  APP_CAPTION  =  Plant  View  \nEMPTY=\n\n[OTHER]\nK=1\n"),
        "names-with-blanks": settings(" SETUP ", " COMDEV ", " TCP ", b"[SETUP]\nCOMDEV=RTU\n"),
        "line-ending-in-cr": settings("SETUP", "COMDEV", "TCP", b"[SETUP]\nHTML=a.html\r\r\nDEV=1\n"),
        "only-line-ends-in-two-crs": settings("SETUP", "COMDEV", "TCP", b"[SETUP]\r\r"),
        "no-final-line-end": settings("SETUP", "DEV", "1", b"[SETUP]\nHTML=a.html"),
        "duplicate-sections": settings("SETUP", "K", "3", b"[SETUP]\nK=1\n[OTHER]\n[setup]\nK=2\n"),
        "refused-line-break": settings("SETUP", "COMDEV", "TCP\n[SETUP]", PROGRAM_FILE),
    })


# --- page texts: register list, register, value, page call arguments (NUL-separated) ---------

def page(*texts):
    return b"\0".join(t.encode() if isinstance(t, str) else t for t in texts)


def write_pagetext_corpus():
    write_corpus("pagetext", {
        "plain-registers": page("10|11|12", "10", "123", "10", "123"),
        "typed-registers": page("hr:10:f32|co:0|ir:5:i32ws|di:7|hr:12:u32", "hr:10:f32", "-1.5e-7",
                                "hr:10:f32", "-1.5e-7", "OK"),
        "float-words": page("hr:0:f64ws", "hr:0:f64", "Infinity", "NaN"),
        "plain-forms": page("007|+5|0|65535", "-2147483648", "", "updateTxt"),
        "refused-list": page("10|70000|hr:65535:u32", "+-5", "1.5", "a", "b", "c"),
        "coil-value": page("co:3", "co:3", "1", "co:3", "1", "refused"),
        "trailing-and-empty-parts": page("1||2|", "hr:1:x", "0"),
        "escapes": page("", "", "", "line\nbreak\r\"quoted\"\\ \t\x01", "\u2028\u2029</script>"),
    })


def write_corpus(target, seeds):
    folder = HERE / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for name, data in sorted(seeds.items()):
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    write_modbus_corpora()
    write_settings_corpus()
    write_pagetext_corpus()
