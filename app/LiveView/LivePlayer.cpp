/*
 * Wraps a WQPlayer so that it draws into a tile only through a TileLink. The link is built from
 * the tile and handed to the player, and releaseTile cuts it so later output no longer reaches the
 * tile. The other methods forward to the player.
 */
#include "LiveView/LivePlayer.h"

#include "IUSParser.h"
#include "LiveView/TileLink.h"
#include "WQPlayer.h"

LivePlayer::LivePlayer(WQVideoDisplay *display, IUSParser *parser)
    : m_tile(display),
      m_link(std::make_unique<TileLink>(display)),
      m_player(parser ? std::make_unique<WQPlayer>(0, parser) : std::make_unique<WQPlayer>(0))
{
    m_player->setOpenDisplay(m_link.get());
}

LivePlayer::~LivePlayer()
{
    // The player is stopped here. The members are then destroyed in reverse order of declaration,
    // the player before the link.
    if (m_player) m_player->stop();
}

void LivePlayer::setSmooth(bool smooth) { m_player->setSmooth(smooth); }

void LivePlayer::start(const DeviceParams &params, int stream) { m_player->start(WQParams(params), stream); }

void LivePlayer::stop() { m_player->stop(); }

void LivePlayer::releaseTile()
{
    // Cutting happens once; a second call returns without touching the tile again.
    if (m_link->isCut()) return;
    m_link->cut();
    // With a null tile, only the link is cut.
    if (!m_tile) return;
    // What the player's own stop would have taken off the tile.
    m_tile->setRecording(false);
    m_tile->clear();
}

int LivePlayer::status() { return m_player->status(); }

DeviceParams LivePlayer::information() const { return m_player->information().items(); }

void LivePlayer::ptzControlEXWithCmd(int command, int data) { m_player->ptzControlEXWithCmd(command, data); }

bool LivePlayer::bLocalRecing() const { return m_player->bLocalRecing(); }

void LivePlayer::setMaxRecordTime(int seconds) { m_player->setMaxRecordTime(seconds); }

void LivePlayer::startRecordToPath(const std::string &folder) { m_player->startRecordToPath(folder); }

std::string LivePlayer::stopRecordToPath() { return m_player->stopRecordToPath(); }

std::string LivePlayer::takeRecordFailure() { return m_player->takeRecordFailure(); }

std::vector<WQPlayer::RecordNotice> LivePlayer::takeRecordNotices() { return m_player->takeRecordNotices(); }

std::string LivePlayer::savePhotosToPath(const std::string &folder) { return m_player->savePhotosToPath(folder); }

IUSParser *LivePlayer::parser() const { return m_player->parser(); }
