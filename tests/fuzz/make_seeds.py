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


@seed('owsp_ddns')
def owsp_ddns():
    http_ok = (b'HTTP/1.1 302 Found\r\nLocation: http://192.168.1.64:81/\r\nContent-Length: 0\r\n'
               b'Connection: close\r\n\r\n')
    greeting = le32(0x11) + le32(0x22) + le32(12345) + bytes(12)
    reply = bytes(12) + bytes([192, 168, 1, 64]) + bytes(16)
    return {
        'http_address': b'\x00' + http_ok,
        'http_no_address': b'\x00' + b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n',
        'http_zero_address': b'\x00' + http_ok.replace(b'192.168.1.64:81', b'0.0.0.0'),
        'tcp_address': b'\x01' + bytes([len(greeting)]) + greeting + reply,
        'tcp_short_greeting': b'\x01\x05' + greeting[:5] + reply,
        'tcp_short_reply': b'\x01' + bytes([len(greeting)]) + greeting + reply[:14],
    }


# ------------------------------------------------------------ ZSLB media port
def zslb_video(channel, key, payload, time_us, hms=(10, 30, 45), rate=25, size=(352, 288)):
    tag = bytes([0x30 + channel, 0x30 if key else 0x31]) + b'dcH264'
    head = tag + le32(len(payload)) + bytes(4) + struct.pack('<Q', time_us)
    if key:
        head += bytes(3) + bytes(hms) + bytes(2) + le32(rate) + struct.pack('<hh', *size)
    return head + payload


def zslb_audio(channel, payload):
    return bytes([0x30 + channel, 0x33]) + b'wb' + bytes(2) + le16(len(payload)) + payload


@seed('zslb_stream')
def zslb_stream():
    key = zslb_video(0, True, H264_IDR, 1_000_000)
    other = zslb_video(0, False, b'\0\0\0\x01\x41\x9a\x00\x10' * 6, 1_040_000)
    audio = zslb_audio(0, b'\x55' * 64)
    stream = key + audio + other + other
    return {
        'key_audio_frames': b'\x00' + stream,
        'same_split': b'\x07' + stream,
        'garbage_before_tag': b'\x00' + b'xyz' * 20 + stream,
        'empty_payload_key': b'\x00' + zslb_video(1, True, b'', 5) + other + bytes(48),
    }


@seed('zslb_alarm')
def zslb_alarm():
    def record(state):
        return le16(161) + le16(0) + bytes(4) + bytes(state).ljust(88, b'\0')
    motion3 = [0] * 88
    motion3[3] = 1
    more = list(motion3)
    more[32 + 5] = 1   # video loss on channel 5
    more[16 + 2] = 1   # input 2
    more[80] = 1       # disk
    stream = record(motion3) + record(more) + record([0] * 88)
    return {'motion_then_more': b'\x00' + stream, 'same_split': b'\x05' + stream,
            'junk_between': b'\x00' + b'\x01\x02' + stream[:100] + b'junk' + stream[100:]}


# ------------------------------------------------------------ SDVR/HBMS family
def hb_head(command, length, session=0x1234, tail=0):
    return b'SDVR' + le32(session) + le16(command) + le16(length) + le32(tail)


def hb_unit(video, frame_type, payload, seconds=37845, steps=4, header=16):
    w = (header & 0x1FF) | (len(payload) << 9) | ((1 if video else 0) << 28)
    l = (frame_type & 3) | (steps << 25)
    return b'HBMS' + le32(w) + le32(l) + le32(seconds) + bytes(header - 16) + payload


def hb_packed(y, mo, d, h, mi, s):
    return ((y - 2000) << 26) | (mo << 22) | (d << 17) | (h << 12) | (mi << 6) | s


@seed('hb')
def hb():
    media = (hb_unit(True, 1, H264_IDR) + hb_unit(False, 0, b'\x55' * 32) +
             hb_unit(True, 0, b'\0\0\0\x01\x41\x9a\x00\x10', header=24))
    table = bytearray(528)
    table[3] = 1          # input alarm on channel 3
    table[400 + 2] = 1    # a later block
    control = (hb_head(255, 528, tail=1) + bytes(table) + hb_head(69, 4, tail=0) + le32(0) +
               hb_head(255, 0, tail=0))
    entries = b''.join(le32(hb_packed(2014, 3, 15, 10, m, 0)) + le32(hb_packed(2014, 3, 15, 10, m + 5, 0)) +
                       le32(0x1000 + m) + bytes([0, 1 << (m % 4)]) + bytes(2) for m in (0, 10, 20))
    return {
        'media_units': b'\x00\x00' + media,
        'media_split': b'\x00\x0b' + media,
        'media_garbage_and_long_unit': b'\x00\x00' + b'HBM' + hb_unit(True, 1, b'x' * 9000) + media,
        'control_alarm_table': b'\x01\x00' + control,
        'control_split': b'\x01\x06' + control,
        'search_first_page': b'\x02\x00\x03' + le32(3) + entries,
        'search_later_page': b'\x02\x01\x00' + le32(103) + le32(103) + entries,
    }


# ------------------------------------------------------------ H.264
@seed('h264')
def h264():
    return {
        'idr_access_unit': H264_IDR,
        'three_byte_codes_and_aud': b'\0\0\x01\x09\xf0' + H264_IDR.replace(b'\0\0\0\x01', b'\0\0\x01') + b'\0\0',
        'bare_sps': H264_IDR[4:28],
        'clip_64x48': clip('64x48', 'yuv420p'),
        'clip_47x31_444': clip('48x32', 'yuv444p', 'high444', 'crop-rect=0,0,1,1', '0.08'),
    }


# ------------------------------------------------------------ short clips
# Made by ffmpeg/libx264 (as the test fixtures are), a few frames each.
def clip(size, pix_fmt, profile=None, extra=None, duration='0.12'):
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'clip.h264')
        cmd = ['ffmpeg', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
               '-i', 'testsrc2=size=%s:rate=25:duration=%s' % (size, duration),
               '-c:v', 'libx264', '-preset', 'veryfast', '-tune', 'zerolatency', '-bf', '0', '-threads', '1',
               '-pix_fmt', pix_fmt, '-g', '25']
        if profile:
            cmd += ['-profile:v', profile]
        if extra:
            cmd += ['-x264-params', extra]
        subprocess.run(cmd + ['-f', 'h264', out], check=True)
        with open(out, 'rb') as f:
            return f.read()


@seed('decoder')
def decoder():
    return {
        'kept_64x48_420': b'\x01' + clip('64x48', 'yuv420p'),
        'new_94x16_420': b'\x00' + clip('94x16', 'yuv420p', duration='0.08'),
        'new_47x31_444_odd': b'\x02' + clip('48x32', 'yuv444p', 'high444', 'crop-rect=0,0,1,1', '0.08'),
        'kept_32x32_422': b'\x05' + clip('32x32', 'yuv422p', 'high422', duration='0.08'),
    }


@seed('mp4_recorder')
def mp4_recorder():
    clip64 = clip('64x48', 'yuv420p')
    return {
        'queue_sps_size': b'\x01' + clip64,
        'download_given_size_rollover': b'\x02' + clip64,
        'queue_size_change': b'\x0b' + clip64 + clip('94x16', 'yuv420p', duration='0.08'),
        'download_damaged': b'\x00' + clip64[:300] + clip64[700:],
    }


# ------------------------------------------------------------ local recordings
def movie(movflags=None, duration='0.4'):
    """A 64x48 H.264 clip in an MP4 file, a key frame every 5 frames."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'clip.mp4')
        cmd = ['ffmpeg', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
               '-i', 'testsrc2=size=64x48:rate=25:duration=%s' % duration,
               '-c:v', 'libx264', '-preset', 'veryfast', '-bf', '0', '-threads', '1',
               '-pix_fmt', 'yuv420p', '-g', '5']
        if movflags:
            cmd += ['-movflags', movflags]
        subprocess.run(cmd + [out], check=True)
        with open(out, 'rb') as f:
            return f.read()


def box(kind, body):
    return be32(8 + len(body)) + kind + body


def full_box(kind, version, flags, body):
    return box(kind, be32(version << 24 | flags) + body)


def box_offsets(data, kind):
    """Where each box of that type starts (its size field), containers opened."""
    containers = (b'moov', b'trak', b'mdia', b'minf', b'stbl', b'mvex', b'moof', b'traf', b'mfra')
    found = []

    def walk(at, end):
        while at + 8 <= end:
            size, name = struct.unpack('>I4s', data[at:at + 8])
            if size < 8:
                return
            if name == kind:
                found.append(at)
            if name in containers:
                walk(at + 8, at + size)
            at += size
    walk(0, len(data))
    return found


def patched(data, kind, nth, field_offset, value, width=4):
    """The data with one big-endian field of the nth box of a type replaced."""
    out = bytearray(data)
    at = box_offsets(data, kind)[nth] + field_offset
    out[at:at + width] = value.to_bytes(width, 'big')
    return bytes(out)


@seed('app_local_movie')
def local_movie():
    whole = movie()
    fragmented = movie('frag_keyframe+empty_moov+default_base_moof')
    # 64x48, one track, one track run of 83,886,080 samples and no sample data.
    tkhd = full_box(b'tkhd', 0, 3, struct.pack('>5I', 0, 0, 1, 0, 0) + bytes(8) + struct.pack('>hhhH', 0, 0, 0, 0)
                    + struct.pack('>9I', 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
                    + struct.pack('>II', 64 << 16, 48 << 16))
    tiny = (box(b'ftyp', b'isom' + be32(512)) + box(b'moov', box(b'trak', tkhd))
            + box(b'moof', box(b'traf', full_box(b'tfhd', 0, 0x20000, be32(1))
                                + full_box(b'trun', 0, 0, be32(83886080)))))
    near_2_63 = (1 << 63) - 12800
    return {
        'whole_clip': whole,
        'fragmented_clip': fragmented,
        # The counts follow version and flags (and stsz's constant size).
        'trun_claims_83886080_samples': patched(fragmented, b'trun', 0, 12, 83886080),
        'tiny_trun_claims_83886080_samples': tiny,
        'stsz_claims_more_samples': patched(whole, b'stsz', 0, 16, 0x7FFFFFF),
        'stts_claims_more_entries': patched(whole, b'stts', 0, 12, 0x1000000),
        'stts_run_claims_more_samples': patched(whole, b'stts', 0, 16, 0x7FFFFFFF),
        'stco_claims_more_chunks': patched(whole, b'stco', 0, 12, 0x2000000),
        # Decode times (version 1 tfdt: 64 bits) near 2^63.
        'tfdt_jumps_near_2_63': patched(fragmented, b'tfdt', 1, 12, near_2_63, 8),
        'tfdt_starts_near_2_63': patched(fragmented, b'tfdt', 0, 12, near_2_63, 8),
    }


# ------------------------------------------------------------ a killed recording
def access_units(annexb):
    """The clip cut into access units, each a list of NAL units (header byte
    first, start codes and the zero bytes trailing before them removed)."""
    starts, i = [], 0
    while True:
        i = annexb.find(b'\0\0\x01', i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    nals = []
    for n, begin in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(annexb)
        nals.append(annexb[begin:end].rstrip(b'\0'))
    units, unit = [], []
    for nal in nals:
        unit.append(nal)
        if nal[0] & 0x1F in (1, 5):
            units.append(unit)
            unit = []
    return units


def recovery_input(part, log, flags=0x01, part_hole=0, log_hole=0, cut=None, change=None):
    """The recovery target's input: flags, the .part's length and hole, the
    journal's hole, then the journal's length after sealing and cutting (when
    `cut` is given), the position and bits of a byte changed after that (when
    `change`, a pair, is given), the .part, the journal."""
    extra = b''
    if cut is not None:
        flags |= 0x40
        extra += le32(cut)
    if change is not None:
        flags |= 0x80
        extra += le32(change[0]) + bytes([change[1]])
    return bytes([flags]) + le32(len(part)) + le32(part_hole) + le32(log_hole) + extra + part + log


def journal_record(kind, payload):
    def fnv1a(data):
        h = 2166136261
        for b in data:
            h = ((h ^ b) * 16777619) & 0xFFFFFFFF
        return h
    rec = bytes([kind, 0]) + le16(len(payload)) + payload
    return rec + le32(fnv1a(rec))


def journal_header(start=1773483300, channel=0, fps=25, width=64, height=48, last_stamp=-1, gap_sum=0,
                   gap_count=0, carry=b'\0' * 8):
    payload = (le32(1) + struct.pack('<qii', start, channel, fps) + b'\x01' + struct.pack('<ii', width, height)
               + b'\x01' + struct.pack('<qqq', last_stamp, gap_sum, gap_count) + carry)
    assert len(payload) == 62
    return journal_record(1, payload)


@seed('mp4_recovery')
def mp4_recovery():
    # 64x48, six frames, key frames at the first and the fourth; the encoder's
    # version text (SEI) is left out to keep the seeds small.
    units = access_units(clip('64x48', 'yuv420p', extra='keyint=3:min-keyint=1:scenecut=0', duration='0.24'))
    units = [[nal for nal in unit if nal[0] & 0x1F != 6] for unit in units]
    sps = next(nal for unit in units for nal in unit if nal[0] & 0x1F == 7)
    pps = next(nal for unit in units for nal in unit if nal[0] & 0x1F == 8)
    samples = [b''.join(be32(len(nal)) + nal for nal in unit) for unit in units]
    head = be32(20) + b'ftyp' + b'isom' + be32(512) + b'mp41' + be32(8) + b'free' + be32(8) + b'mdat'
    part = head + b''.join(samples)

    def journal(header=None):
        """Header, then per frame: the parameter sets before the first, a
        change of rate before the third, the sample. Also where each record ends."""
        out, ends, offset = header or journal_header(), [], len(head)
        for n, sample in enumerate(samples):
            if n == 0:
                out += journal_record(3, le16(len(sps)) + sps + le16(len(pps)) + pps)
            if n == 2:
                out += journal_record(4, le32(30))
            key = 1 if any(nal[0] & 0x1F == 5 for nal in units[n]) else 0
            out += journal_record(2, struct.pack('<QIBq', offset, len(sample), key, 1000 + 40 * n))
            ends.append(len(out))
            offset += len(sample)
        return out, ends

    log, ends = journal()
    header = journal_header()
    # The first sample record follows the header and the parameter sets.
    first_sample = len(header) + 8 + 4 + len(sps) + len(pps)
    # Not NAL units: a length no file holds and a type no stream carries.
    garbage = bytes((0xFF - 7 * i) & 0xFF for i in range(64))
    frame_end = [len(head) + sum(len(s) for s in samples[:n + 1]) for n in range(len(samples))]
    nan = struct.pack('<Q', 0x7FF8000000000000)
    # A stop that had begun writing the index: the head of a moov and its mvhd.
    moov_begun = be32(800) + b'moov' + be32(108) + b'mvhd' + bytes(4) + bytes(8) + be32(1000) + be32(240)
    return {
        'whole': recovery_input(part, log),
        'part_cut_mid_frame': recovery_input(part[:frame_end[3] - 25], log),
        'log_cut_mid_record': recovery_input(part, log[:ends[3] - 10]),
        'log_ahead_of_part': recovery_input(part[:frame_end[3]], log),
        'half_written_moov': recovery_input(part + moov_begun, log),
        'start_time_2_63_minus_1': recovery_input(part, journal(journal_header(start=2 ** 63 - 1))[0]),
        'start_time_minus_2_62': recovery_input(part, journal(journal_header(start=-2 ** 62))[0]),
        'gap_sum_10_15_count_1': recovery_input(part, journal(journal_header(
            last_stamp=960, gap_sum=10 ** 15, gap_count=1))[0]),
        'carry_nan': recovery_input(part, journal(journal_header(carry=nan))[0]),
        'symbolic_link': recovery_input(part, log, flags=0x03),
        'second_name': recovery_input(part, log, flags=0x05),
        'hole_after_part': recovery_input(part, log, part_hole=1 << 30),
        # Logs torn or damaged after they were written: the .part is walked
        # from where the good records end.
        'log_first_sample_damaged': recovery_input(part, log, change=(first_sample + 13, 0x40)),
        'log_header_only': recovery_input(part, log, cut=len(header)),
        'log_first_third_of_samples': recovery_input(part, log, cut=ends[len(samples) // 3 - 1]),
        'part_last_unit_torn': recovery_input(part[:frame_end[-1] - 5], log, cut=ends[len(samples) // 3 - 1]),
        'garbage_after_logged_frames': recovery_input(part + garbage, log),
        'garbage_after_walked_frames': recovery_input(part + garbage, log, cut=ends[len(samples) // 3 - 1]),
        # No picture in the .part: removed with its log.
        'head_only_log_cut_in_header': recovery_input(head, log, cut=5),
        'parameter_sets_only_log_header_only': recovery_input(
            head + b''.join(be32(len(nal)) + nal for nal in (sps, pps)), log, cut=len(header)),
    }


# ------------------------------------------------------------ application files
def plist(value):
    import plistlib
    return plistlib.dumps(value, fmt=plistlib.FMT_XML)


@seed('app_device_file')
def app_device_file():
    devices = {'kDeviceDvr': [
        {'kName': 'Gate', 'kAddress': '192.168.1.10', 'kPort': 34567, 'kUserName': 'admin', 'kPassword': 'pw',
         'kMaxChannelNumber': 4, 'kStreamType': 1, 'kSettingPort': 0,
         'kDeviceCam': [{'kCamName': 'front', 'kCamNumber': 0}, {'kCamName': 'back', 'kCamNumber': 1}]},
        {'kName': 'Shop', 'kAddress': 'shop.example', 'kPort': 80, 'kMaxChannelNumber': 2 ** 40,
         'kDeviceCam': []},
        {'kName': 'N', 'kAddress': 'n', 'kPort': -1, 'kMaxChannelNumber': -7}]}
    return {
        'three_devices': plist(devices),
        'empty_list': plist({'kDeviceDvr': []}),
        'cut_short': plist(devices)[:300],
        'wrong_types': plist({'kDeviceDvr': [{'kName': 7, 'kPort': 'x', 'kDeviceCam': 'no'}, 'text']}),
    }


@seed('app_user_file')
def app_user_file():
    return {
        'lock_on_clear_text': plist({'kLoginUserCheck': 1,
                                     'kLoginUserItem': [{'kLoginUserName': 'admin', 'kLoginPassword': 'pw'}]}),
        'lock_on_hash': plist({'kLoginUserCheck': True, 'kLoginUserItem': [
            {'kLoginUserName': 'admin', 'kLoginPassword': '$y$j9T$abcdefghijklmnop$0123456789012345678901234567890123456789012'}]}),
        'lock_off': plist({'kLoginUserCheck': 0}),
        'items_not_a_list': plist({'kLoginUserCheck': 1, 'kLoginUserItem': {'kLoginPassword': 3}}),
    }


# ------------------------------------------------------------ ZSLB setup-port replies
@seed('mctp')
def mctp():
    # Two bytes first: the room for the data (x16), then where the arrived
    # bytes end (of 255).
    def reply(code, segments):
        body = b'Segment-Num:%d\r\n' % len(segments)
        for i, data in enumerate(segments, 1):
            body += b'Segment-Seq:%d\r\nData-Length:%d\r\n\r\n' % (i, len(data)) + data
        head = (b'MCTP/1.0 200 OK\r\nCSeq:1\r\nReturn-Code:%d\r\nContent-Length:%d\r\n\r\n'
                % (code, len(body)))
        return head + body
    one = reply(0, [bytes(range(64))])
    return {
        'one_segment_whole': bytes([8, 255]) + one,
        'one_segment_half_arrived': bytes([8, 128]) + one,
        'two_segments_small_room': bytes([1, 255]) + reply(0, [b'\x01' * 40, le32(16)]),
        'refused': bytes([4, 255]) + b'MCTP/1.0 401 Unauthorized\r\nReturn-Code:7\r\nContent-Length:0\r\n\r\n',
        'digits_without_end': bytes([0, 200]) + b'MCTP/1.0 200 OK\r\nContent-Length:99999999999',
    }


# ------------------------------------------------------------ WQSP stream server
@seed('wqsp')
def wqsp():
    # First byte even: the login reply check (then a cut byte); odd: the
    # channel's framing (then the byte that picks how the rest is cut).
    def packet(body):
        return be32(len(body)) + body
    def login_reply(code, acq_ids):
        return packet(bytes([2, code]) + le32(len(acq_ids)) + b''.join(bytes([1]) + le32(a) for a in acq_ids))
    def chunk(kind, rest):
        return packet(bytes([4, 1, 0, kind]) + rest)
    media_value = chunk(0x61, bytes(19) + b'\x05')
    video = chunk(0x63, bytes(10) + le32(1000) + le16(12) + bytes(range(12)))
    audio = chunk(0x62, le32(1010) + le16(8) + b'\x10' * 8)
    video_b = chunk(0x66, bytes(10) + le32(1040) + le16(3) + b'abc')
    stream = media_value + video + audio + video_b
    return {
        'login_accepted': bytes([0, 255]) + login_reply(1, [1, 2, 3]),
        'login_refused_prefix': bytes([2, 100]) + login_reply(0, [7]),
        'stream_whole': bytes([0x01, 0x00]) + stream,
        'stream_small_pieces': bytes([0x01, 0x03]) + stream,
        'stream_channel_refused': bytes([0x01, 0x81]) + video + packet(bytes([4, 0, 0, 0x63])) + audio,
    }


# ------------------------------------------------------------ NSPB pushed packets
@seed('nspb')
def nspb():
    # First byte: bit 0 sets the alarm callback; then packets, each a 2-byte
    # length and the packet from its 24-byte transaction head on.
    def trans(func, payload):
        return le16(0x0100) + le16(0) + le32(func) + le32(5) + le32(9) + le32(0) + le32(len(payload)) + payload
    def framed(p):
        return le16(len(p)) + p
    def media(video, data, ts):
        head = (le32(0 if video else 1) + le32(ts) + le32(1) + bytes(16) + le32(1) + le32(0) + bytes(8)
                + le32(0) + bytes(12))
        return trans(0x40102, le32(3) + le32(0) + head + le32(len(data)) + data)
    def alarm(kind, text):
        return trans(0x40101, le32(3) + le32(kind) + le16(2024) + le16(5) + bytes([6, 7, 8, 9]) + le32(42) + text)
    return {
        'media_frames': b'\x00' + framed(media(True, bytes(range(40)), 1000)) + framed(media(False, b'\x55' * 16, 1040)),
        'alarms_to_callback': b'\x01' + framed(alarm(7, b'motion\x00')) + framed(alarm(8, b'no zero')),
        'short_packets': b'\x01' + framed(media(True, b'', 1)[:95]) + framed(alarm(1, b'')[:43]) + framed(b'\x00' * 10),
        'other_function': b'\x00' + framed(trans(0x40005, le32(1))) + framed(alarm(2, b'x')),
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
