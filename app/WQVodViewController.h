#pragma once
// The remote record search: pick a device, a channel, a day and a kind of
// recording, search, and hand one result to the playback view
// ("StartRemoteRecordNotificaiton", the record as object and its device's
// parameter dictionary as user info).
//
// A search runs in a WQPlayer of protocol type 4 made for it and released
// when its result has arrived, so every search uses a fresh player. The
// result arrives on the player's thread and is handed to the GUI thread;
// everything else runs on the GUI thread.
//
// The results stay with the device they came from: a failed search leaves
// both the old results and their device, so a replay always goes to the
// device that listed the recording.
#include <QAbstractTableModel>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "DeviceParams.h"
#include "MediaRecords.h"
#include "NotificationCenter.h"
#include "WQPlayerDelegate.h"

class IUSParser;
class NewDeviceManager;
class QComboBox;
class QDateEdit;
class QDateTimeEdit;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableView;
class VRQDeviceItem;
class WQPlayer;
class WQTreeNode;
class WQVodViewController;

// The result table's data source: rows and cell texts come from the view.
class WQVodTableModel : public QAbstractTableModel {
public:
    explicit WQVodTableModel(WQVodViewController *owner);
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void reload();

private:
    WQVodViewController *m_owner;
};

class WQVodViewController : public QWidget, public WQPlayerDelegate {
public:
    // store: the device store whose devices the pop-up lists (null: the
    // application's).
    explicit WQVodViewController(QWidget *parent = nullptr, NewDeviceManager *store = nullptr);
    ~WQVodViewController() override;

    void awakeFromNib();
    // Refills the device and channel pop-ups from the store.
    void _deviceDidChannge();
    // The device pop-up's action: channels 1 to the device's count.
    void refreshChannel();
    void onSearch();
    // The search result (player thread); handed to the GUI thread.
    void playerFeedbackStatusVideoFiles(WQPlayer *player, int status,
                                        const std::vector<_VideoFileInfo> *videoFiles) override;
    // The REPLAY button and the table's double click.
    void onPlayback();
    // The Download button (built disabled): no view downloads.
    void onDowload() {}

    // Data source of the result table. Column identifiers: "time",
    // "channel", "size", "type".
    int numberOfRowsInTableView() const;
    QString objectValueForTableColumn(const QString &identifier, int row) const;
    static QString stringWithRecordType(int type);
    // What a search that found nothing shows; what a failed one shows
    // ("Search remote record fail", and why when the status tells).
    static QString noRecordingsText();
    static QString searchFailureText(int status);
    static const QStringList &columnIdentifiers();

    // ---- for tests and tools
    // Where search players' parsers come from (default: the protocol's own).
    using ParserFactory = std::function<IUSParser *()>;
    void setParserFactory(ParserFactory factory);
    // The wait of a search player before it asks (default 1 s).
    void setSearchWait(int milliseconds) { _searchWaitMs = milliseconds; }
    bool isSearching() const { return _player != nullptr; }
    const std::vector<_VideoFileInfo> &results() const { return _vodFileArray; }
    // The device the shown results came from (null before the first result).
    std::shared_ptr<VRQDeviceItem> resultDevice() const { return _resultDevice; }
    QTableView *tableView() const { return _vodListView; }

private:
    void searchFinished(int status, std::vector<_VideoFileInfo> files);
    void fillChannels(const std::shared_ptr<WQTreeNode> &device);
    std::shared_ptr<WQTreeNode> selectedDeviceNode() const;

    QTableView *_vodListView = nullptr;
    WQVodTableModel *_model = nullptr;
    QComboBox *_devicesPB = nullptr;
    QComboBox *_channelsPB = nullptr;
    QComboBox *_vodTypePB = nullptr;
    QDateEdit *_dayDatePicker = nullptr;
    QDateTimeEdit *_startTimeDataPicker = nullptr;
    QDateTimeEdit *_endTimeDataPicker = nullptr;
    QGroupBox *_searchSettingBox = nullptr;
    QGroupBox *_searchResultBox = nullptr;
    QLabel *_startTimeTextField = nullptr;
    QLabel *_endTimeTextField = nullptr;
    QPushButton *_searchButton = nullptr;
    QProgressBar *_searchIndicator = nullptr;
    QPushButton *_downloadButton = nullptr;
    QPushButton *_playButton = nullptr;

    std::unique_ptr<WQPlayer> _player;
    std::vector<_VideoFileInfo> _vodFileArray;   // names are VideoFileName's; pFileName is never kept
    std::shared_ptr<WQTreeNode> _deviceTreeNode;
    std::shared_ptr<VRQDeviceItem> _deviceSearch;   // device of the search under way or last made
    std::shared_ptr<VRQDeviceItem> _resultDevice;   // device of the results shown

    NewDeviceManager *_store = nullptr;
    ParserFactory _parserFactory;
    int _searchWaitMs = 1000;
    WQObserverId _deviceObserver = 0;
};
