#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

Every message is built here from the wire layout, not by the client's own
builders. Run it again after changing it; the files are kept in the
repository. Usage: make_seeds.py [TARGET...] (default: all it knows).
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = {}


def seed(target):
    def register(fn):
        SEEDS[target] = fn
        return fn
    return register


def le16(v): return struct.pack('<H', v & 0xFFFF)
def le32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def be16(v): return struct.pack('>H', v & 0xFFFF)
def be32(v): return struct.pack('>I', v & 0xFFFFFFFF)


# ------------------------------------------------------------ reassembly buffer
@seed('stream_assembler')
def stream_assembler():
    def msg(body):
        return b'\xA5' + le16(len(body) + 3) + body
    two = msg(b'hello') + msg(b'x' * 40)
    return {
        'fail_two_messages': bytes([0x00, 64, 0]) + two,
        'skipbyte_garbage_between': bytes([0x01, 64, 0]) + b'junk' + two + b'\x00\xA5' + msg(b'end'),
        'skipmessage_too_long': bytes([0x02, 16, 0]) + msg(b'y' * 30) + msg(b'ok'),
        'dropall_split': bytes([0x03, 32, 7]) + two + b'\xA5\x00\x00' + msg(b'after'),
        'stop_each_message': bytes([0x04 | 0x01, 200, 0]) + two * 3,
    }


# ------------------------------------------------------------ record search entries
@seed('record_search_entry')
def record_search_entry():
    def entry(word0, ftype, mask, name, start, end):
        e = le32(word0) + le32(ftype) + le32(mask) + name.ljust(128, b'\0')[:128]
        return e + bytes(start) + bytes(end) + b'\0\0'
    a = entry(7, 1, 1 << 3, b'ch04_20140315_100000.264', (10, 0, 0), (10, 5, 0))
    b = entry(0, 2, 0x80000001, b'n' * 128, (23, 59, 59), (0, 0, 0))   # name filling its field
    return {'two_entries': a + b, 'one_and_a_bit': a + b[:60]}


# ------------------------------------------------------------ JSON device protocol
def hzxm_message(msg_id, body, session=0x1B, flag=0xFF, version=1):
    if isinstance(body, str):
        body = body.encode()
    return bytes([flag, version, 0, 0]) + le32(session) + bytes(6) + le16(msg_id) + le32(len(body)) + body


LOGIN_OK = ('{"AliveInterval":20,"ChannelNum":4,"DeviceType ":"FakeDVR","ExtraChannel":0,'
            '"Ret":100,"SessionID":"0x0000001B"}\n')
FILE_LIST = ('{"Name":"OPFileQuery","OPFileQuery":[{"BeginTime":"2014-03-15 10:00:00","DiskNo":0,'
             '"EndTime":"2014-03-15 10:05:00","FileLength":"0x10","FileName":"/idea0/2014-03-15/001/f0.h264",'
             '"SerialNo":0},{"BeginTime":"2014-03-15 11:00:00","DiskNo":0,"EndTime":"2014-03-15 11:59:59",'
             '"FileLength":"0x2000","FileName":"/idea0/2014-03-15/002/f1.h264","SerialNo":1}],'
             '"Ret":100,"SessionID":"0x1b"}\n')
EMPTY_LIST = '{"Name":"OPFileQuery","Ret":100,"SessionID":"0x1b"}\n'
ALARM = ('{"AlarmInfo":{"Channel":1,"Event":"VideoMotion","StartTime":"2014-03-15 10:30:45",'
         '"Status":"Start"},"Name":"AlarmInfo","SessionID":"0x1b"}\n')
MONITOR_OK = '{"Name":"OPMonitor","Ret":100,"SessionID":"0x1b"}\n'
PLAYBACK_REFUSED = '{"Name":"OPPlayBack","Ret":107,"SessionID":"0x1b"}\n'


@seed('hzxm_command')
def hzxm_command():
    stream = (hzxm_message(1007, '{"Name":"KeepAlive","Ret":100,"SessionID":"0x1b"}\n') +
              hzxm_message(1504, ALARM) + hzxm_message(1441, FILE_LIST) + hzxm_message(1411, MONITOR_OK) +
              hzxm_message(1421, PLAYBACK_REFUSED))
    return {
        'replies_whole': b'\x00' + stream,
        'replies_split': b'\x05' + stream,
        'empty_list_and_alarm': b'\x00' + hzxm_message(1441, EMPTY_LIST) + hzxm_message(1504, ALARM),
        'too_long_then_alarm': b'\x00' + hzxm_message(1504, '')[:16] + le32(600000) + b'x' * 64 +
                               hzxm_message(1504, ALARM),
    }


@seed('hzxm_replies')
def hzxm_replies():
    return {
        'login_ok': b'\x00' + hzxm_message(1001, LOGIN_OK),
        'login_refused': b'\x00' + hzxm_message(1001, LOGIN_OK.replace('"Ret":100', '"Ret":203')),
        'file_list': b'\x01' + FILE_LIST.encode(),
        'file_list_empty': b'\x01' + EMPTY_LIST.encode(),
        'alarm': b'\x02' + ALARM.encode(),
        'action_refused': b'\x03' + PLAYBACK_REFUSED.encode(),
        'time_text': b'\x04' + b'2014-03-15 10:30:45',
        'time_packed': b'\x05' + le32((14 << 26) | (3 << 22) | (15 << 17) | (10 << 12) | (30 << 6) | 45),
    }


def hzxm_unit(kind, payload, time_word=0):
    if kind in (0xFC, 0xFE):
        return b'\0\0\x01' + bytes([kind]) + bytes(4) + le32(time_word) + le32(len(payload)) + payload
    if kind == 0xFA:
        return b'\0\0\x01' + bytes([kind]) + bytes(2) + le16(len(payload)) + payload
    return b'\0\0\x01' + bytes([kind]) + le32(len(payload)) + payload


H264_IDR = (b'\0\0\0\x01\x67\x42\xc0\x1e\xda\x02\x80\xbf\xe5\x84\0\0\x03\0\x04\0\0\x03\0\xca\x3c\x58\xba\x80'
            b'\0\0\0\x01\x68\xce\x3c\x80' b'\0\0\0\x01\x65\x88\x84\x00\x2b\xff\xfe\xf5\xdb\xf3\x2c\x93')


@seed('hzxm_media')
def hzxm_media():
    claim = hzxm_message(1414, '')
    key = hzxm_unit(0xFC, H264_IDR, (14 << 26) | (3 << 22) | (15 << 17) | (10 << 12) | (30 << 6) | 45)
    other = hzxm_unit(0xFD, b'\0\0\0\x01\x41\x9a\x00\x10')
    audio = hzxm_unit(0xFA, b'\x55' * 40)
    info = hzxm_unit(0xFE, b'\0' * 8)
    packet = hzxm_message(1426, key + other[:5])
    packet2 = hzxm_message(1426, other[5:] + audio + info)
    return {
        'claim_then_units': b'\x00\x00' + claim + packet + packet2,
        'claim_then_units_split': b'\x00\x09' + claim + packet + packet2,
        'damaged_head_resync': b'\x00\x00' + claim + b'\xFF\x02' + packet[2:30] + packet + packet2,
        'demux_one_body': b'\x01' + key + other + audio,
    }


@seed('hzxm_lookup')
def hzxm_lookup():
    def reply(xml, word=1):
        xml = xml.encode('latin-1') if isinstance(xml, str) else xml
        return bytes(8) + be32(len(xml)) + le32(word) + xml
    full = ('<?xml version="1.0" encoding="UTF-8"?>\n<DeviceMessage>\n    <Device>\n'
            '        <DeviceIP>127.0.0.1</DeviceIP>\n        <MediaPort>34567</MediaPort>\n'
            '    </Device>\n</DeviceMessage>\n')
    return {
        'address_and_port': reply(full),
        'no_answer': reply(full, word=0),
        'short_declaration_lead_byte': reply('<?xml version="1.0"?><Reply><Device><DeviceIP>127.0.0.\xC9'),
        'gb2312_declaration': reply(full.replace('UTF-8', 'GB2312')),
    }


# ------------------------------------------------------------ type-length-value live protocol
def owsp_item(item_type, value):
    return le16(item_type) + le16(len(value)) + value


def owsp_packet(items, word=0):
    body = b''.join(items)
    return be32(4 + len(body)) + le32(word) + body


@seed('owsp_live')
def owsp_live():
    login_ok = owsp_item(42, le16(1) + bytes(2))
    info = owsp_item(70, b'FAKE-DVR'.ljust(68, b'\0') + bytes([16]) + bytes(3))
    alarm = owsp_item(60, bytes([0, 0, 0, 0, 2, 3, 0, 1]) + le16(2014) + le16(3) + bytes([15, 10, 30, 45]) + bytes(8))
    frame_info = owsp_item(99, bytes(8) + le32(40) + bytes(4))
    key = owsp_item(100, H264_IDR)
    other = owsp_item(102, b'\0\0\0\x01\x41\x9a\x00\x10')
    alt = owsp_item(115, bytes(8) + le32(80) + bytes(4)) + owsp_item(116, H264_IDR) + owsp_item(118, b'\x41\x9a')
    stream = (owsp_packet([login_ok, info]) + owsp_packet([alarm]) + owsp_packet([frame_info, key]) +
              owsp_packet([frame_info, other]) + owsp_packet([alt]))
    return {
        'login_info_alarm_frames': b'\x00' + stream,
        'same_split': b'\x03' + stream,
        'refused_login': b'\x00' + owsp_packet([owsp_item(42, le16(2) + bytes(2))]) + owsp_packet([frame_info, key]),
        'item_longer_than_packet': b'\x00' + owsp_packet([le16(102) + le16(500) + b'abc']) + owsp_packet([login_ok]),
        'bad_length_word': b'\x00' + be32(2) + bytes(8),
    }


# ------------------------------------------------------------ H.264
@seed('h264')
def h264():
    return {
        'idr_access_unit': H264_IDR,
        'three_byte_codes_and_aud': b'\0\0\x01\x09\xf0' + H264_IDR.replace(b'\0\0\0\x01', b'\0\0\x01') + b'\0\0',
        'bare_sps': H264_IDR[4:28],
    }


def main(argv):
    wanted = argv[1:] or sorted(SEEDS)
    for target in wanted:
        folder = os.path.join(HERE, 'corpus', target)
        os.makedirs(folder, exist_ok=True)
        for name, data in SEEDS[target]().items():
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
