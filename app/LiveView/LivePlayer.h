#pragma once
// One live tile's player, as the live view uses it: a WQPlayer of protocol
// type 0 bound to a tile, started with the application's dictionary. The
// player draws through a link to the tile that releaseTile() cuts.
#include <memory>
#include <string>
#include <vector>

#include "DeviceParams.h"
#include "WQPlayer.h"

class IUSParser;
class TileLink;
class WQPlayer;
class WQVideoDisplay;

class LivePlayer {
public:
    // parser: null for the protocol's own parser; otherwise one made by the
    // caller (tests), owned by the player from here on.
    explicit LivePlayer(WQVideoDisplay *display, IUSParser *parser = nullptr);
    ~LivePlayer();   // stops the player first
    LivePlayer(const LivePlayer &) = delete;
    LivePlayer &operator=(const LivePlayer &) = delete;

    void setSmooth(bool smooth);
    // Starts live video (only when the player is ready or stopped).
    void start(const DeviceParams &params, int stream);
    // Returns when the player's threads have ended.
    void stop();
    // Takes the tile from the player and empties it: returns at once (after a
    // tile call under way), and nothing the player does reaches the tile any
    // more. The player itself goes on until it is stopped.
    void releaseTile();
    // Polls the status; a change shows on the tile.
    int status();
    DeviceParams information() const;
    void ptzControlEXWithCmd(int command, int data);

    bool bLocalRecing() const;
    void setMaxRecordTime(int seconds);
    void startRecordToPath(const std::string &folder);
    std::string stopRecordToPath();
    // The folder of a recording that could not be written, once ("" when none).
    std::string takeRecordFailure();
    // What else a recording has to tell, once each (WQPlayer::takeRecordNotices).
    std::vector<WQPlayer::RecordNotice> takeRecordNotices();
    // Full path of the saved snapshot, or "" when none was written.
    std::string savePhotosToPath(const std::string &folder);

    WQPlayer *player() const { return m_player.get(); }
    // The player's device parser (owned by the player).
    IUSParser *parser() const;

private:
    WQVideoDisplay *m_tile;
    std::unique_ptr<TileLink> m_link;   // outlives the player, which draws through it
    std::unique_ptr<WQPlayer> m_player;
};
