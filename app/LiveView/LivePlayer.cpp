#include "LiveView/LivePlayer.h"

#include "IUSParser.h"
#include "WQPlayer.h"

namespace {

WQParams ToPlayerParams(const LiveParams &params)
{
    WQParams out;
    for (const auto &[key, value] : params) {
        if (const int64_t *n = std::get_if<int64_t>(&value)) {
            out.set(key, static_cast<long long>(*n));
        } else {
            out.set(key, std::get<std::string>(value));
        }
    }
    return out;
}

LiveParams FromPlayerParams(const WQParams &params)
{
    LiveParams out;
    for (const auto &[key, value] : params.items()) {
        if (const long long *n = std::get_if<long long>(&value)) {
            out[key] = static_cast<int64_t>(*n);
        } else {
            out[key] = std::get<std::string>(value);
        }
    }
    return out;
}

}  // namespace

LivePlayer::LivePlayer(WQVideoDisplay *display, IUSParser *parser)
    : m_player(parser ? std::make_unique<WQPlayer>(0, parser) : std::make_unique<WQPlayer>(0))
{
    m_player->setOpenDisplay(display);
}

LivePlayer::~LivePlayer()
{
    if (m_player) m_player->stop();
}

void LivePlayer::setSmooth(bool smooth) { m_player->setSmooth(smooth); }

void LivePlayer::start(const LiveParams &params, int stream) { m_player->start(ToPlayerParams(params), stream); }

void LivePlayer::stop() { m_player->stop(); }

int LivePlayer::status() { return m_player->status(); }

LiveParams LivePlayer::information() const { return FromPlayerParams(m_player->information()); }

void LivePlayer::ptzControlEXWithCmd(int command, int data) { m_player->ptzControlEXWithCmd(command, data); }

bool LivePlayer::bLocalRecing() const { return m_player->bLocalRecing(); }

void LivePlayer::setMaxRecordTime(int seconds) { m_player->setMaxRecordTime(seconds); }

void LivePlayer::startRecordToPath(const std::string &folder) { m_player->startRecordToPath(folder); }

std::string LivePlayer::stopRecordToPath() { return m_player->stopRecordToPath(); }

std::string LivePlayer::takeRecordFailure() { return m_player->takeRecordFailure(); }

std::string LivePlayer::savePhotosToPath(const std::string &folder) { return m_player->savePhotosToPath(folder); }

IUSParser *LivePlayer::parser() const { return m_player->parser(); }
