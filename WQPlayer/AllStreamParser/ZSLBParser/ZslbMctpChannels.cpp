// Configuration of ZSLB devices: channel attributes (video encoders, PTZ,
// motion, alarms), their caches, the channel writers and the record plans.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ByteOrder.h"
#include "ZslbParser.h"

using mctp::AcceptRule;
using mctp::Link;
using mctp::Segment;

namespace {
using ConfigGuard = std::lock_guard<std::recursive_timed_mutex>;

// Entry sizes used to cut the caches into per-channel records.
constexpr size_t kVideoEntry = VideoEncoderBlock::kSize;   // 72
constexpr size_t kPtzEntry = PtzBlock::kSize;              // 48
constexpr size_t kMotionEntry = sizeof(hiCFG_MD_ATTR_S);   // 112
constexpr size_t kAlarmOutSent = 192;   // the device takes the first 192 bytes of the alarm-output record

// The segment points at the record itself, so the record must outlive the send.
template <typename T>
Segment Seg(const T &record) {
    return Segment{&record, sizeof record};
}

// The main stream's level code and bit-rate class into a device encoder entry.
void TranslateMain(VideoEncoderBlock &e, const _VideoSetting &v) {
    // Main-stream kind code to device level, and rate class to bit rate. Kind 4 with rate 4 gives
    // level 2 and bit rate 768. An unlisted kind or rate leaves the entry's own level or bit rate.
    static const struct {
        int code, level, class6, class4, class3;
    } kLevels[] = {{5, 3, 1536, 1024, 768}, {4, 2, 1024, 768, 512}, {3, 1, 768, 512, 384}};
    for (const auto &l : kLevels) {
        if (v.kind != l.code) continue;
        e.setLevel(l.level);
        if (v.rate == 6) e.setBitRate(l.class6);
        if (v.rate == 4) e.setBitRate(l.class4);
        if (v.rate == 3) e.setBitRate(l.class3);
    }
    e.setFrameRate(v.frameRate);
}

void TranslateSub(VideoEncoderBlock &e, const _VideoSetting &v) {
    // The sub stream's values go in unchanged, with no table.
    e.setBitRate(v.rate);
    e.setSubStreamKind(v.kind);
    e.setFrameRate(v.frameRate);
}

void TranslatePtz(PtzBlock &e, const _PTZInfoSetting &p) {
    // words[0] == 0 leaves the entry as the device sent it. Otherwise the value is words[0] - 1,
    // undoing the + 1 added when reading: 3 sets 2.
    if (p.words[0] == 0) return;
    e.setValue(p.words[0] - 1);
    e.bytes[12] = uint8_t(p.words[1]);
    for (size_t i = 0; i < 4; ++i) e.setByteAt(i, uint8_t(p.words[2 + i]));
}

// A device encoder entry back into the main stream's settings.
void MainFromEntry(const VideoEncoderBlock &e, _VideoSetting &v) {
    // Reverses TranslateMain's table. Level 2 with bit rate 768 gives kind 4 and rate 4. A bit
    // rate the level does not list leaves v.rate, and an unlisted level leaves kind too.
    static const struct {
        int level, kind, rate384, rate512, rate768, rate1024, rate1536;
    } kLevels[] = {{1, 3, 3, 4, 6, 0, 0}, {2, 4, 0, 3, 4, 6, 0}, {3, 5, 0, 0, 3, 4, 6}};
    const uint32_t bitRate = uint32_t(e.bitRate());
    for (const auto &l : kLevels) {
        if (e.level() != l.level) continue;
        v.kind = l.kind;
        int rate = bitRate == 384 ? l.rate384 : bitRate == 512 ? l.rate512 : bitRate == 768 ? l.rate768
                 : bitRate == 1024 ? l.rate1024 : bitRate == 1536 ? l.rate1536 : 0;
        if (rate) v.rate = rate;
    }
    // Applies after the table, whatever the level.
    if (bitRate > 1536) v.rate = 6;
    v.frameRate = e.frameRate();
}

}  // namespace

// ---------------------------------------------------------------- reading

bool ZslbParser::GetChannelAttr(int port, int selector) {
    // The mutex is recursive, so callers that already hold it can call this.
    ConfigGuard config(m_configLock);
    int n = GetChannelNum();
    if (n <= 0) return false;
    // The cached records hold 16 channels, so larger counts are cut to 16.
    if (n > 16) n = 16;   // the records hold 16 channels
    const int tvMode = GetTVMode();
    if (tvMode < 0) return false;
    m_systemAttr.u32VideoSystem = uint32_t(tvMode);
    std::printf("systemTVMode.u32VideoSystem %ld\n", long(tvMode));
    // All six caches are emptied whatever the selector. A read of one group therefore leaves the
    // others empty.
    for (Cache *c : {&m_mainCache, &m_subCache, &m_alarmInCache, &m_alarmOutCache, &m_motionCache, &m_ptzCache})
        c->Clear();

    Link link(Cancel().Also(m_configAbort));
    if (!link.Open(Address(), port)) return false;
    const mctp::Word count(n);
    bool result = false;
    // Stores the announced length, cut to the cache size, just as Data cut the copy.
    auto keep = [](Cache &cache, long announced) {
        cache.count = int(std::min<long>(announced, long(cache.bytes.size())));
    };

    // Selector 255 reads main, sub and PTZ. The alarm groups are read only for selector 2.
    if (selector == 0 || selector == 255) {
        // result is reset in each group, so with 255 the value returned is the PTZ group's alone.
        result = false;
        const mctp::Word main(0);
        if (link.Send("HI_SRDK_MEDIA_GetVideoAttr", 1, {main.segment(), count.segment()})) {
            // A device that refuses with another status still gets the other
            // groups' requests; a bad return code ends the reading.
            if (link.Accept(AcceptRule::kStatusOnly)) {
                // Under kStatusOnly, Accept already demands 0 for a present code. This therefore
                // returns false only when the reply has no readable Return-Code (ReplyCode -1).
                if (link.ReplyCode() != 0) return false;
                long got = link.Data(m_mainCache.bytes.data(), m_mainCache.bytes.size());
                if (got >= 0) {
                    keep(m_mainCache, got);
                    std::printf("RecordEncodeDataLen = %d\n", m_mainCache.count);
                    result = true;
                }
            } else if (link.ReplyCode() > 0) {
                return false;
            }
        }
    }
    if (selector == 1 || selector == 255) {
        result = false;
        const mctp::Word sub(1);
        if (link.Send("HI_SRDK_MEDIA_GetVideoAttr", 2, {sub.segment(), count.segment()}) &&
            link.Accept(AcceptRule::kStatusOnly)) {
            long got = link.Data(m_subCache.bytes.data(), m_subCache.bytes.size());
            if (got >= 0) {
                keep(m_subCache, got);
                std::printf("LiveEncodeDataLen %d\n", m_subCache.count);
                result = true;
            }
        }
    }
    if (selector == 2) {
        // The three alarm groups are read as framed replies, in this order. Only the motion
        // request carries the channel count.
        struct Group {
            const char *function;
            int cseq;
            bool counted;
            Cache &cache;
            const char *label;
        } groups[] = {{"HI_SRDK_ALARM_GetMDAttr", 2, true, m_motionCache, "Motion"},
                      {"HI_SRDK_ALARM_GetAlarmInAttr", 3, false, m_alarmInCache, "alarm in"},
                      {"HI_SRDK_ALARM_GetAlarmOutAttr", 4, false, m_alarmOutCache, "alarm out"}};
        for (auto &g : groups) {
            std::vector<Segment> segments;
            if (g.counted) segments.push_back(count.segment());
            // Any failure in a group ends the reading with false. Caches filled by earlier groups
            // keep what they got.
            if (!link.Send(g.function, g.cseq, segments)) return false;
            long got = link.Framed(g.cache.bytes.data(), g.cache.bytes.size());
            if (got < 0) {
                std::printf("%s Break len %zu\n", g.label, link.ReplySize());
                return false;
            }
            keep(g.cache, got);
            std::printf("%s body len %d\n", g.label, g.cache.count);
        }
        result = true;
    }
    if (selector == 3 || selector == 255) {
        result = false;
        if (link.Send("HI_SRDK_DEV_GetPtzAttr", 22, {count.segment()}) && link.Accept(AcceptRule::kStatusOnly)) {
            long got = link.Data(m_ptzCache.bytes.data(), m_ptzCache.bytes.size());
            if (got >= 0) {
                keep(m_ptzCache, got);
                std::printf("PTZSettingDataLen %d\n", m_ptzCache.count);
                result = true;
            }
        }
    }
    return result;
}

int ZslbParser::GetDeviceChanelInfo() {
    ConfigGuard config(m_configLock);
    // Reads main, sub and PTZ in one connection, through the recursive lock already held here.
    if (!GetChannelAttr(m_setupPort.load(), 255)) return 0;
    const int n = m_mainCache.Entries(kVideoEntry);
    std::printf("RecordDataLen i = %d\n", n);
    // All three caches must hold the same number of entries, or nothing is queued.
    if (m_subCache.Entries(kVideoEntry) != n || m_ptzCache.Entries(kPtzEntry) != n) return 0;
    const uint8_t videoSystem = uint8_t(m_systemAttr.u32VideoSystem);
    int queued = 0;
    for (int i = 0; i < n; ++i) {
        VideoEncoderBlock main, sub;
        PtzBlock ptz;
        std::memcpy(main.bytes, m_mainCache.bytes.data() + size_t(i) * kVideoEntry, kVideoEntry);
        std::memcpy(sub.bytes, m_subCache.bytes.data() + size_t(i) * kVideoEntry, kVideoEntry);
        std::memcpy(ptz.bytes, m_ptzCache.bytes.data() + size_t(i) * kPtzEntry, kPtzEntry);
        // With no free note left, the loop stops and returns the number queued so far.
        _ChannelInfoSetting *s = m_channelSettings.GetFreeNote();
        if (!s) break;
        // Zeroing first leaves every field not set below at 0.
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        s->channel = i;
        MainFromEntry(main, s->mainStream);
        s->mainStream.videoSystem = videoSystem;
        static const uint8_t kMainA[6] = {0, 0, 1, 1, 0, 1}, kMainB[7] = {0, 0, 1, 1, 1, 0, 0};
        static const uint8_t kSubA[6] = {1, 1, 1, 1, 1, 1}, kSubB[7] = {0, 0, 1, 0, 0, 0, 0};
        std::memcpy(s->mainStream.flagsA, kMainA, 6);
        std::memcpy(s->mainStream.flagsB, kMainB, 7);
        s->subStream.rate = sub.bitRate();
        s->subStream.kind = sub.subStreamKind();
        s->subStream.frameRate = sub.frameRate();
        s->subStream.videoSystem = videoSystem;
        std::memcpy(s->subStream.flagsA, kSubA, 6);
        std::memcpy(s->subStream.flagsB, kSubB, 7);
        // The + 1 makes 0 free to mean "PTZ unchanged" for the setters through TranslatePtz.
        s->ptz.words[0] = ptz.value() + 1;
        s->ptz.words[1] = ptz.bytes[12];
        for (size_t b = 0; b < 4; ++b) s->ptz.words[2 + b] = ptz.byteAt(b);
        m_channelSettings.AddDataNote(s);
        ++queued;
    }
    return queued;
}

int ZslbParser::GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S *out, hiCFG_ALARM_IN_ATTR_S *in, _WQ_ZSLB_MOTION *motion) {
    if (!out || !in || !motion) return 0;
    ConfigGuard config(m_configLock);
    if (!GetChannelAttr(m_setupPort.load(), 2)) return 0;
    std::memcpy(in, m_alarmInCache.bytes.data(), sizeof *in);
    std::memcpy(out, m_alarmOutCache.bytes.data(), sizeof *out);
    _WQ_ZSLB_MOTION all{};
    // The copy is cut to the bytes received, so entries the device did not send stay zero.
    std::memcpy(&all, m_motionCache.bytes.data(), std::min<size_t>(size_t(m_motionCache.count), sizeof all));
    *motion = all;
    std::printf("alarmin buzzer %d\n", int(in->buzzer));
    return 1;
}

// ---------------------------------------------------------------- writing

int ZslbParser::SetDeviceAlarm(int channels, hiCFG_ALARM_OUT_ATTR_S out, hiCFG_ALARM_IN_ATTR_S in,
                               _WQ_ZSLB_MOTION motion) {
    // The motion record holds 16 entries: a count outside them would send
    // bytes that are not the caller's.
    if (channels < 0 || channels > 16) return 0;
    // The channel check runs before the lock, so a bad count never opens a connection.
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    const mctp::Word n(channels);
    // Motion goes first, as channels entries of 112 bytes: 4 channels send 448 bytes.
    bool ok = SetExchange(link, "HI_SRDK_ALARM_SetMDAttr", 20,
                          {{motion.channel, size_t(channels) * kMotionEntry}, n.segment()}, "Segment-Num:");
    mctp::LogReply("recv motion", link);
    ok = ok && SetExchange(link, "HI_SRDK_ALARM_SetAlarmInAttr", 18, {Seg(in)}, "Segment-Num:", AcceptRule::kStatusOnly);
    // Only the first kAlarmOutSent bytes of the record are sent.
    ok = ok && SetExchange(link, "HI_SRDK_ALARM_SetAlarmOutAttr", 19, {{&out, kAlarmOutSent}}, "Segment-Num:");
    // Saving to flash happens only after all three writes succeeded.
    ok = ok && SetExchange(link, "HI_SRDK_DEV_SaveFlash", 19, {}, "Segment-Num:");
    mctp::LogReply("alarm2 save flash", link);
    return ok ? 1 : 0;
}

int ZslbParser::SetDeviceChannelInfo(_ChannelInfoSetting info) {
    // Channels 0 to 15 select one channel, and 255 selects all.
    if (!((info.channel >= 0 && info.channel <= 15) || info.channel == 255)) return 0;
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    // The alarm and motion settings as the device holds them now: the record
    // changes only some of their bytes. The video and PTZ read that follows
    // clears these caches, so they are kept first.
    if (!GetChannelAttr(m_setupPort.load(), 2)) return 0;
    hiCFG_ALARM_IN_ATTR_S alarmIn;
    hiCFG_ALARM_OUT_ATTR_S alarmOut;
    std::memcpy(&alarmIn, m_alarmInCache.bytes.data(), sizeof alarmIn);
    std::memcpy(&alarmOut, m_alarmOutCache.bytes.data(), sizeof alarmOut);
    // Only the motion entries actually received are copied into motion, and the rest stay zero.
    const int motionEntries = m_motionCache.Entries(kMotionEntry);
    _WQ_ZSLB_MOTION motion{};
    std::memcpy(&motion, m_motionCache.bytes.data(), size_t(motionEntries) * kMotionEntry);

    if (!GetChannelAttr(m_setupPort.load(), 255)) return 0;
    const int n = m_mainCache.Entries(kVideoEntry);
    // Main, sub, motion and PTZ must all report the same channel count n.
    if (n == 0 || m_subCache.Entries(kVideoEntry) != n || motionEntries != n || m_ptzCache.Entries(kPtzEntry) != n)
        return 0;
    // A channel the device does not have: nothing of the record could reach it.
    if (info.channel != 255 && info.channel >= n) return 0;

    // These copies of the first n entries are edited, so the caches keep what the device sent.
    std::vector<uint8_t> main(m_mainCache.bytes.begin(), m_mainCache.bytes.begin() + long(size_t(n) * kVideoEntry));
    std::vector<uint8_t> sub(m_subCache.bytes.begin(), m_subCache.bytes.begin() + long(size_t(n) * kVideoEntry));
    std::vector<uint8_t> ptz(m_ptzCache.bytes.begin(), m_ptzCache.bytes.begin() + long(size_t(n) * kPtzEntry));
    // Per channel, a[1] sets the motion switch, a[2] both motion fields and a[5] the output switch
    // and its inverse. a[0], a[3] and a[4] apply device-wide after the loop.
    const uint8_t *a = info.alarm.alarm;
    const int first = info.channel == 255 ? 0 : info.channel;
    const int last = info.channel == 255 ? n - 1 : info.channel;
    for (int i = first; i <= last; ++i) {
        auto *m = reinterpret_cast<VideoEncoderBlock *>(main.data() + size_t(i) * kVideoEntry);
        auto *s = reinterpret_cast<VideoEncoderBlock *>(sub.data() + size_t(i) * kVideoEntry);
        auto *p = reinterpret_cast<PtzBlock *>(ptz.data() + size_t(i) * kPtzEntry);
        TranslateMain(*m, info.mainStream);
        TranslateSub(*s, info.subStream);
        TranslatePtz(*p, info.ptz);
        alarmIn.motionSwitches[i] = a[1];
        motion.channel[i].motion = a[2];
        motion.channel[i].motion16 = a[2];
        // a[5] of 0 gives a flag of 1, and any other value gives 0.
        alarmIn.channelFlags[i] = a[5] == 0 ? 1 : 0;
        alarmOut.outputSwitches[i] = a[5];
        // The whole area becomes 0xFF when the motion switch just set from a[1] is 1, and 0
        // otherwise.
        std::memset(motion.channel[i].area, alarmIn.motionSwitches[i] == 1 ? 0xFF : 0, sizeof motion.channel[i].area);
    }
    // Every input flag is 1 only when a[0] is 1.
    std::memset(alarmIn.inputFlags, a[0] == 1 ? 1 : 0, sizeof alarmIn.inputFlags);
    alarmIn.value49 = a[3];
    alarmOut.value24 = a[3];
    alarmIn.buzzer = a[4];
    alarmOut.buzzer = a[4];
    // The alarm-out record's input flags mirror the alarm-in record's.
    std::memcpy(alarmOut.inputFlags, alarmIn.inputFlags, sizeof alarmOut.inputFlags);

    const mctp::Word count(n), zero(0), one(1);
    const Segment mainSeg{main.data(), main.size()}, subSeg{sub.data(), sub.size()};
    // The order is main, sub, flash save, alarm in, alarm out, motion, flash save. The chain of &&
    // stops at the first failure.
    bool ok = SetExchange(link, "HI_SRDK_MEDIA_SetVideoAttr", 15, {zero.segment(), mainSeg, count.segment()},
                          "Segment-Num:");
    mctp::LogReply("mainStream", link);
    ok = ok && SetExchange(link, "HI_SRDK_MEDIA_SetVideoAttr", 16, {one.segment(), subSeg, count.segment()},
                           "Segment-Num:");
    ok = ok && SetExchange(link, "HI_SRDK_DEV_SaveFlash", 17, {}, "Segment-Num:");
    if (ok) std::printf("alarmin len %d,alarm out len %d\n", int(sizeof alarmIn), int(sizeof alarmOut));
    ok = ok && SetExchange(link, "HI_SRDK_ALARM_SetAlarmInAttr", 18, {Seg(alarmIn)}, "Segment-Num:",
                           AcceptRule::kStatusOnly);
    ok = ok && SetExchange(link, "HI_SRDK_ALARM_SetAlarmOutAttr", 18, {{&alarmOut, kAlarmOutSent}}, "Segment-Num:");
    ok = ok && SetExchange(link, "HI_SRDK_ALARM_SetMDAttr", 20, {{motion.channel, size_t(n) * kMotionEntry},
                                                                 count.segment()}, "Segment-Num:");
    ok = ok && SetExchange(link, "HI_SRDK_DEV_SaveFlash", 19, {}, "Segment-Num:");
    if (!ok) return 0;
    // With PTZ unchanged, the channel write succeeds without a PTZ request.
    if (info.ptz.words[0] == 0) return 1;
    // The PTZ write sends all n entries, the untouched ones as the device sent them.
    ok = SetExchange(link, "HI_SRDK_DEV_SetPtzAttr", 26, {{ptz.data(), ptz.size()}, count.segment()}, "Segment-Num:");
    ok = ok && SetExchange(link, "HI_SRDK_DEV_SaveFlash", 19, {}, "Segment-Num:");
    mctp::LogReply("ptz save flash", link);
    return ok ? 1 : 0;
}

// Reads n entries from sixteen, where n is the device's count capped at 16. The caller's array
// must hold at least that many.
int ZslbParser::SetDeviceChannelInfoEx(_ChannelInfoSetting *sixteen) {
    if (!sixteen) return 0;
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    if (!GetChannelAttr(m_setupPort.load(), 255)) return 0;
    const int n = m_mainCache.Entries(kVideoEntry);
    if (n == 0 || m_subCache.Entries(kVideoEntry) != n || m_ptzCache.Entries(kPtzEntry) != n) return 0;
    std::printf("iRet CHANNEL %d\n", n);
    std::vector<uint8_t> main(m_mainCache.bytes.begin(), m_mainCache.bytes.begin() + long(size_t(n) * kVideoEntry));
    std::vector<uint8_t> sub(m_subCache.bytes.begin(), m_subCache.bytes.begin() + long(size_t(n) * kVideoEntry));
    std::vector<uint8_t> ptz(m_ptzCache.bytes.begin(), m_ptzCache.bytes.begin() + long(size_t(n) * kPtzEntry));
    bool anyPtz = false;
    for (int j = 0; j < n; ++j) {
        const _ChannelInfoSetting &r = sixteen[j];
        std::printf("CHANNEL %d:Main FPS %d,SubStream FPS %d\n", j, r.mainStream.frameRate, r.subStream.frameRate);
        TranslateMain(*reinterpret_cast<VideoEncoderBlock *>(main.data() + size_t(j) * kVideoEntry), r.mainStream);
        TranslateSub(*reinterpret_cast<VideoEncoderBlock *>(sub.data() + size_t(j) * kVideoEntry), r.subStream);
        TranslatePtz(*reinterpret_cast<PtzBlock *>(ptz.data() + size_t(j) * kPtzEntry), r.ptz);
        anyPtz = anyPtz || r.ptz.words[0] != 0;
    }
    const mctp::Word count(n), zero(0), one(1);
    // The main-stream write needs Return-Code 0, while the sub-stream write below needs only the
    // status line.
    bool ok = link.Send("HI_SRDK_MEDIA_SetVideoAttr", 15, {zero.segment(), {main.data(), main.size()}, count.segment()}) &&
              link.Accept(AcceptRule::kStatusAndCode);
    mctp::LogReply("mainstream encode", link);
    ok = ok && link.Send("HI_SRDK_MEDIA_SetVideoAttr", 16, {one.segment(), {sub.data(), sub.size()}, count.segment()}) &&
         link.Accept(AcceptRule::kStatusOnly);
    mctp::LogReply("substream encode", link);
    // Any channel whose PTZ settings changed: all channels' entries go, the
    // unchanged ones as the device sent them.
    if (ok && anyPtz) {
        ok = link.Send("HI_SRDK_DEV_SetPtzAttr", 26, {{ptz.data(), ptz.size()}, count.segment()}) &&
             link.Accept(AcceptRule::kStatusOnly);
        mctp::LogReply("PTZ Recv", link);
    }
    // The flash save runs only when every earlier write succeeded.
    ok = ok && SetExchange(link, "HI_SRDK_DEV_SaveFlash", 27, {}, "Segment-Num:");
    mctp::LogReply("SaveFlash", link);
    return ok ? 1 : 0;
}

// ---------------------------------------------------------------- record plans

int ZslbParser::RecordPlanChannels() {
    // The channel count is fetched once and cut to 16. A stored 0 is fetched again on the next
    // call.
    if (m_recordPlanChannels.load() == 0) m_recordPlanChannels = std::min(GetChannelNum(), 16);
    return m_recordPlanChannels.load();
}

int ZslbParser::GetRecordSet(_RecordSet_ *out) {
    if (!out) return 0;
    ConfigGuard config(m_configLock);
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    const int n = RecordPlanChannels();
    if (n <= 0) return 0;
    const mctp::Word count(n);
    // Working on a copy means *out changes only when both reads succeed. Bytes the replies do not
    // fill keep the caller's values.
    _RecordSet_ plans = *out;
    bool ok = link.Send("HI_SRDK_RECORDER_GetRecordAttr", 8, {count.segment()}) &&
              link.Framed(plans.attr, sizeof plans.attr) >= 0;
    if (!ok) std::printf("record1 Break len %zu\n", link.ReplySize());
    ok = ok && link.Send("HI_SRDK_RECORDER_GetRecordSchedule", 9, {count.segment()}) &&
         link.Framed(plans.schedule, sizeof plans.schedule) >= 0;
    if (!ok) return 0;
    *out = plans;
    return 1;
}

int ZslbParser::SetRecordSet(_RecordSet_ set) {
    ConfigGuard config(m_configLock);
    // The count the plans were read with, or the device's channel count: a
    // write of no entries would tell the device nothing and report success.
    const int n = RecordPlanChannels();
    if (n <= 0) return 0;
    Link link(Cancel().Also(m_configAbort));
    if (!OpenSetup(link)) return 0;
    const mctp::Word count(n);
    // Each write sends n elements of its array, n times the element size.
    bool ok = SetExchange(link, "HI_SRDK_RECORDER_SetRecordAttr", 83,
                          {{set.attr, size_t(n) * sizeof set.attr[0]}, count.segment()}, "Segment-Num:0");
    ok = ok && SetExchange(link, "HI_SRDK_RECORDER_SetRecordSchedule", 84,
                           {{set.schedule, size_t(n) * sizeof set.schedule[0]}, count.segment()}, "Segment-Num:0");
    mctp::LogReply("SetRecord", link);
    // The flash save must return code 0 to count as success.
    ok = ok && link.Send("HI_SRDK_DEV_SaveFlash", 87, {}) && link.Accept(AcceptRule::kStatusAndCode);
    mctp::LogReply("Save Flash SetRecord", link);
    return ok ? 1 : 0;
}
