/*
 * A Qt widget that searches one device's recordings for one day and lists them in a table.
 * WQVodTableModel is the table's data source and reads row counts and cell texts back from the
 * widget. The device and channel pop-ups are filled from a device tree node and refilled on each
 * device-change notification. onSearch copies the chosen device, builds a fresh WQPlayer and
 * starts the search. The player reports on its own thread, the result is queued to the GUI thread,
 * and searchFinished stores it, resets the table and releases the player, after which onPlayback
 * posts the selected record with the parameters of the device that listed it.
 */
#include "WQVodViewController.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "Localization.h"
#include "NewDeviceManager.h"
#include "Notifications.h"
#include "StatusCodes.h"
#include "VRQDeviceItem.h"
#include "WQAlert.h"
#include "WQLog.h"
#include "WQPlayer.h"
#include "WQTableFit.h"

namespace {

// printf-style formatting into a 256-byte buffer, where vsnprintf cuts longer text to 255 bytes
// and the result is read as UTF-8; the attribute lets the compiler check each call's arguments
// against its format.
QString Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
QString Format(const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return QString::fromUtf8(text);
}

// For example a count of 3 gives the localized "Search Result" followed by ":3".
QString ResultTitle(int count) { return WQLocalized("Search Result") + Format(":%d", count); }

}  // namespace

// ---------------------------------------------------------------- table model

WQVodTableModel::WQVodTableModel(WQVodViewController *owner) : QAbstractTableModel(owner), m_owner(owner) {}

// The table is flat: only the invisible root has rows, so a valid parent gets none.
int WQVodTableModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : m_owner->numberOfRowsInTableView();
}

int WQVodTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(WQVodViewController::columnIdentifiers().size());
}

// Only display text is served; the column number picks an identifier from columnIdentifiers, and
// the widget turns identifier and row into the cell's text.
QVariant WQVodTableModel::data(const QModelIndex &index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return QVariant();
    return m_owner->objectValueForTableColumn(WQVodViewController::columnIdentifiers().value(index.column()),
                                              index.row());
}

// Row headers are hidden, so only horizontal ones get text; any identifier other than time,
// channel and size is headed Type.
QVariant WQVodTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return QVariant();
    const QString id = WQVodViewController::columnIdentifiers().value(section);
    if (id == "time") return WQLocalized("Time");
    if (id == "channel") return WQLocalized("Channel");
    if (id == "size") return WQLocalized("Size") + "(M)";
    return WQLocalized("Type");
}

// Resetting the model makes the view ask again for every row and cell, which it must after the
// result vector is replaced.
void WQVodTableModel::reload() {
    beginResetModel();
    endResetModel();
}

// ---------------------------------------------------------------- view

WQVodViewController::WQVodViewController(QWidget *parent, NewDeviceManager *store) : QWidget(parent), _store(store) {
    setObjectName("WQVodViewController");
    // Each device-change notification refills the pop-ups; the destructor removes this observer.
    _deviceObserver = WQNotificationCenter::defaultCenter().addObserver(
        WQNotificationName::DeviceDidChannge, this, [this](const WQNotification &) { _deviceDidChannge(); });

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);

    _searchSettingBox = new QGroupBox(this);
    _searchSettingBox->setObjectName("_searchSettingBox");
    auto *form = new QGridLayout(_searchSettingBox);
    _devicesPB = new QComboBox(_searchSettingBox);
    _devicesPB->setObjectName("_devicesPB");
    _channelsPB = new QComboBox(_searchSettingBox);
    _channelsPB->setObjectName("_channelsPB");
    _vodTypePB = new QComboBox(_searchSettingBox);
    _vodTypePB->setObjectName("_vodTypePB");
    _dayDatePicker = new QDateEdit(_searchSettingBox);
    _dayDatePicker->setObjectName("_dayDatePicker");
    _dayDatePicker->setDisplayFormat("yyyy-MM-dd");
    _dayDatePicker->setCalendarPopup(true);
    _startTimeTextField = new QLabel(_searchSettingBox);
    _startTimeTextField->setObjectName("_startTimeTextField");
    _startTimeDataPicker = new QDateTimeEdit(_searchSettingBox);
    _startTimeDataPicker->setObjectName("_startTimeDataPicker");
    _startTimeDataPicker->setDisplayFormat("HH:mm:ss");
    _endTimeTextField = new QLabel(_searchSettingBox);
    _endTimeTextField->setObjectName("_endTimeTextField");
    _endTimeDataPicker = new QDateTimeEdit(_searchSettingBox);
    _endTimeDataPicker->setObjectName("_endTimeDataPicker");
    _endTimeDataPicker->setDisplayFormat("HH:mm:ss");
    _searchButton = new QPushButton(_searchSettingBox);
    _searchButton->setObjectName("_searchButton");
    _searchIndicator = new QProgressBar(_searchSettingBox);
    _searchIndicator->setObjectName("_searchIndicator");
    _searchIndicator->setRange(0, 0);   // busy, without a measure
    _searchIndicator->setTextVisible(false);
    _searchIndicator->setMaximumHeight(12);
    // The pop-ups and the day span both columns; each label sits in column 0 beside its picker in
    // column 1, and the busy bar shares the last row with the Search button.
    int row = 0;
    form->addWidget(_devicesPB, row++, 0, 1, 2);
    form->addWidget(_channelsPB, row++, 0, 1, 2);
    form->addWidget(_vodTypePB, row++, 0, 1, 2);
    form->addWidget(_dayDatePicker, row++, 0, 1, 2);
    form->addWidget(_startTimeTextField, row, 0);
    form->addWidget(_startTimeDataPicker, row++, 1);
    form->addWidget(_endTimeTextField, row, 0);
    form->addWidget(_endTimeDataPicker, row++, 1);
    form->addWidget(_searchIndicator, row, 0);
    form->addWidget(_searchButton, row++, 1);

    _searchResultBox = new QGroupBox(this);
    _searchResultBox->setObjectName("_searchResultBox");
    auto *results = new QVBoxLayout(_searchResultBox);
    _vodListView = new QTableView(_searchResultBox);
    _vodListView->setObjectName("_vodListView");
    _model = new WQVodTableModel(this);
    _vodListView->setModel(_model);
    _vodListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    _vodListView->setSelectionMode(QAbstractItemView::SingleSelection);
    _vodListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _vodListView->verticalHeader()->hide();
    WQTableFit::fitToPane(_vodListView);
    auto *buttons = new QHBoxLayout;
    _downloadButton = new QPushButton(_searchResultBox);
    _downloadButton->setObjectName("_downloadButton");
    _playButton = new QPushButton(_searchResultBox);
    _playButton->setObjectName("_playButton");
    buttons->addWidget(_downloadButton);
    buttons->addWidget(_playButton);
    // These stretch factors and those below give the table and its box the spare height, while the
    // search form keeps its natural size.
    results->addWidget(_vodListView, 1);
    results->addLayout(buttons);

    outer->addWidget(_searchSettingBox, 0);
    outer->addWidget(_searchResultBox, 1);

    connect(_searchButton, &QPushButton::clicked, this, [this] { onSearch(); });
    connect(_playButton, &QPushButton::clicked, this, [this] { onPlayback(); });
    connect(_downloadButton, &QPushButton::clicked, this, [this] { onDowload(); });

    // Called last because it sets texts and connections on the widgets built above.
    awakeFromNib();
}

WQVodViewController::~WQVodViewController() {
    // Removing the observer first keeps a later notification from calling into a destroyed widget.
    WQNotificationCenter::defaultCenter().removeObserver(_deviceObserver);
    // A search still running ends before the view it reports to.
    _player.reset();
}

void WQVodViewController::awakeFromNib() {
    _searchSettingBox->setTitle(WQLocalized("Search Setting"));
    _searchResultBox->setTitle(ResultTitle(0));
    _startTimeTextField->setText(WQLocalized("Start Time"));
    _endTimeTextField->setText(WQLocalized("End Time"));
    _searchButton->setText(WQLocalized("Search"));
    _downloadButton->setText(WQLocalized("Download"));
    _playButton->setText(WQLocalized("REPLAY"));
    // No view downloads: the button is there, but does nothing.
    _downloadButton->setEnabled(false);

    _searchIndicator->hide();
    // activated fires only on a user's choice, so the clearing and refilling in _deviceDidChannge
    // does not trigger refreshChannel.
    connect(_devicesPB, QOverload<int>::of(&QComboBox::activated), this, [this](int) { refreshChannel(); });

    // Item order matters: onSearch sends the chosen index plus one, so ALL TYPE goes as 1 and
    // LOCAL VIDEO as 5.
    for (const char *item : {"ALL TYPE", "COMMON ALARM", "MOTION ALARM", "I/O ALARM", "LOCAL VIDEO"})
        _vodTypePB->addItem(WQLocalized(item));
    _vodTypePB->setCurrentIndex(0);
    // Shown only; the search always covers the whole day, from its first to
    // its last second as the device counts them, whatever this machine's
    // time zone.
    const auto showDay = [this](QDate day) {
        _startTimeDataPicker->setDateTime(QDateTime(day, QTime(0, 0, 0)));
        _endTimeDataPicker->setDateTime(QDateTime(day, QTime(23, 59, 59)));
    };
    // Connected before the date is set, so setting it already updates the time pickers.
    connect(_dayDatePicker, &QDateEdit::dateChanged, this, showDay);
    _dayDatePicker->setDate(QDate::currentDate());
    // dateChanged is not sent when the picker already held today's date, so the times are also set
    // directly.
    showDay(_dayDatePicker->date());

    connect(_vodListView, &QTableView::doubleClicked, this, [this](const QModelIndex &) { onPlayback(); });
    // Fills the device and channel pop-ups for the first time.
    _deviceDidChannge();
}

// ---------------------------------------------------------------- devices

void WQVodViewController::_deviceDidChannge() {
    // The store given to the constructor, otherwise the shared manager.
    NewDeviceManager &store = _store ? *_store : NewDeviceManager::shareMananger();
    _deviceTreeNode = store.deviceTreeNode();
    _devicesPB->clear();
    if (_deviceTreeNode) {
        for (const auto &child : _deviceTreeNode->childNodes()) {
            std::shared_ptr<VRQDeviceItem> device = child->device();
            // A device without a name still adds an empty entry, so pop-up index n matches child
            // node n.
            _devicesPB->addItem(device && device->name() ? QString::fromStdString(*device->name()) : QString());
        }
    }
    // After a clear, adding the first item makes it current, so the index is 0 when any device was
    // listed and -1 when none was.
    const int index = _devicesPB->currentIndex();
    if (index < 0) return;
    WQLog("%s:devIndex %d", "WQVodViewController", index);
    fillChannels(_deviceTreeNode->childNodes()[size_t(index)]);
}

void WQVodViewController::fillChannels(const std::shared_ptr<WQTreeNode> &device) {
    _channelsPB->clear();
    // Child nodes without a channel add no entry; an unnamed channel shows its zero-based number
    // plus one, so number 0 reads as the localized "Channel" followed by 1.
    for (const auto &child : device->childNodes()) {
        std::shared_ptr<ChannelItem> channel = child->channel();
        if (!channel) continue;
        const std::string name = channel->channelName();
        _channelsPB->addItem(!name.empty() ? QString::fromStdString(name)
                                           : WQLocalized("Channel") + QString::number(channel->channelNumber() + 1));
    }
}

std::shared_ptr<WQTreeNode> WQVodViewController::selectedDeviceNode() const {
    const int index = _devicesPB->currentIndex();
    // Null covers a missing tree, an empty pop-up and an index past the tree's children.
    if (!_deviceTreeNode || index < 0 || size_t(index) >= _deviceTreeNode->childNodes().size()) return nullptr;
    return _deviceTreeNode->childNodes()[size_t(index)];
}

void WQVodViewController::refreshChannel() {
    std::shared_ptr<WQTreeNode> node = selectedDeviceNode();
    if (!node || !node->device()) return;
    _channelsPB->clear();
    // Channels are listed here by count: a count of 4 gives entries numbered 1 to 4, and a count
    // of 0 leaves the pop-up empty.
    const int64_t count = node->device()->channelCount();
    for (int64_t n = 1; n <= count; ++n) _channelsPB->addItem(WQLocalized("Channel") + QString::number(n));
    _channelsPB->setCurrentIndex(0);
}

// ---------------------------------------------------------------- search

void WQVodViewController::setParserFactory(ParserFactory factory) { _parserFactory = std::move(factory); }

void WQVodViewController::onSearch() {
    std::shared_ptr<WQTreeNode> node = selectedDeviceNode();
    // Only one search runs at a time: while a player exists another click does nothing, and the
    // button stays disabled until searchFinished.
    if (!node || !node->device() || _player) return;
    _searchButton->setEnabled(false);

    const QDate day = _dayDatePicker->date();
    // An empty channel pop-up has index -1, which is clamped here to channel 0.
    const int channel = std::max(0, _channelsPB->currentIndex());
    // The device as it is now; the results will keep it.
    _deviceSearch = node->device()->copy();
    DeviceParams params = _deviceSearch->deviceInformation();
    // The chosen channel index replaces the channel in the parameters sent with this search.
    params[kChannelNumber] = int64_t(channel);

    // Without a factory, or when it returns null, the player is built from protocol type 4 alone;
    // otherwise it is also given the factory's parser.
    IUSParser *parser = _parserFactory ? _parserFactory() : nullptr;
    _player = parser ? std::make_unique<WQPlayer>(4, parser) : std::make_unique<WQPlayer>(4);
    WQPlayerTimings timings;
    // 1000 ms unless setSearchWait changed it.
    timings.searchWait = std::chrono::milliseconds(_searchWaitMs);
    _player->setTimings(timings);
    // The result comes back through playerFeedbackStatusVideoFiles on the player's thread.
    _player->setDelegate(this);

    _searchIndicator->show();
    // The day comes from the date picker alone, and the start is its midnight.
    const _DateTime start{int16_t(day.year()), int16_t(day.month()), uint8_t(day.day()), 0, 0, 0, 0};
    // The whole day, its last second included.
    const _DateTime end{int16_t(day.year()), int16_t(day.month()), uint8_t(day.day()), 23, 59, 59, 0};
    // For example MOTION ALARM, at index 2, is sent as 3.
    _player->searchVideoFile(WQParams(params), start, end, _vodTypePB->currentIndex() + 1);
}

void WQVodViewController::playerFeedbackStatusVideoFiles(WQPlayer *, int status,
                                                         const std::vector<_VideoFileInfo> *videoFiles) {
    // The names the records point to belong to the player: keep none.
    std::vector<_VideoFileInfo> files;
    if (videoFiles) files = *videoFiles;
    for (_VideoFileInfo &f : files) f.pFileName = nullptr;
    // The queued call runs on the thread that owns this widget; the copied vector moves into the
    // lambda and, because the lambda is mutable, on into searchFinished.
    QMetaObject::invokeMethod(
        this, [this, status, files = std::move(files)]() mutable { searchFinished(status, std::move(files)); },
        Qt::QueuedConnection);
}

void WQVodViewController::searchFinished(int status, std::vector<_VideoFileInfo> files) {
    _searchIndicator->hide();
    // The status picks one of three outcomes: zero is an empty day, a negative value a failure,
    // and a positive value a list of files.
    if (status == 0) {
        // The device answered: that day holds nothing of that kind, and the
        // table says so rather than keep another day's results.
        _vodFileArray.clear();
        _resultDevice = _deviceSearch;
        _model->reload();
        _searchResultBox->setTitle(ResultTitle(0));
        WQAlert::showAlertOnlyMessage(noRecordingsText());
    } else if (status < 0) {
        // The old results stay, with the device they came from.
        WQAlert::showAlertOnlyMessage(searchFailureText(status));
    } else {
        // For example five files replace the table and set the title to the localized "Search
        // Result" plus ":5".
        _vodFileArray = std::move(files);
        _resultDevice = _deviceSearch;
        _model->reload();
        _searchResultBox->setTitle(ResultTitle(int(_vodFileArray.size())));
    }
    // Re-enabled on every outcome, a failure included.
    _searchButton->setEnabled(true);
    // The search thread has handed over its result; it ends at once.
    _player.reset();
}

QString WQVodViewController::noRecordingsText() { return WQLocalized("No recordings that day."); }

QString WQVodViewController::searchFailureText(int status) {
    QString text = WQLocalized("Search remote record fail");
    // Why, where the status says it: a refused login, a device not reached.
    const std::string why = WQPlayerDescription::localizedDescriptionWithCode(status);
    // Only a negative status with a non-empty description adds a reason after a colon; otherwise
    // the text is the bare message.
    if (status < 0 && !why.empty()) text += ": " + QString::fromStdString(why);
    return text;
}

void WQVodViewController::onPlayback() {
    const QModelIndexList rows = _vodListView->selectionModel()->selectedRows();
    // Nothing happens before the first result or without a selection; single selection makes the
    // first selected row the only one.
    if (rows.isEmpty() || !_resultDevice) return;
    const int row = rows.first().row();
    if (row < 0 || size_t(row) >= _vodFileArray.size()) return;
    // The record goes by value inside std::any, with the parameters of the device that listed it
    // rather than the device now chosen in the pop-up.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::StartRemoteRecord,
                                               std::any(_vodFileArray[size_t(row)]),
                                               _resultDevice->deviceInformation());
}

// ---------------------------------------------------------------- table

const QStringList &WQVodViewController::columnIdentifiers() {
    // The list order is the column order, and its size of four is the model's column count.
    static const QStringList ids{"time", "channel", "size", "type"};
    return ids;
}

int WQVodViewController::numberOfRowsInTableView() const { return int(_vodFileArray.size()); }

QString WQVodViewController::objectValueForTableColumn(const QString &identifier, int row) const {
    if (row < 0 || size_t(row) >= _vodFileArray.size()) return QString();
    const _VideoFileInfo &f = _vodFileArray[size_t(row)];
    if (identifier == "time") {
        // When nParam1 is 1 the cell shows the start's full date and time; otherwise it shows
        // start and end times of day, e.g. "08:00:00-08:30:00".
        if (f.nParam1 == 1)
            return Format("%4d-%02d-%02d-%02d:%02d:%02d", f.StartTime.year, f.StartTime.month, f.StartTime.day,
                          f.StartTime.hour, f.StartTime.minute, f.StartTime.second);
        return Format("%02d:%02d:%02d-%02d:%02d:%02d", f.StartTime.hour, f.StartTime.minute, f.StartTime.second,
                      f.EndTime.hour, f.EndTime.minute, f.EndTime.second);
    }
    // Channels are stored from zero and shown from one, so channel 0 reads "1".
    if (identifier == "channel") return Format("%d", f.Channel + 1);
    // Megabytes counted from whole kilobytes.
    if (identifier == "size") return Format("%.2f", double(f.nFileSize >> 10) / 1024.0);
    // Any identifier other than time, channel and size falls through to the record type.
    return stringWithRecordType(f.nFileType);
}

QString WQVodViewController::stringWithRecordType(int type) {
    // Logged each time the view asks for a type cell's text.
    WQLog("video type %d", type);
    switch (type) {
    case 1: return WQLocalized("Common video");
    case 2: return WQLocalized("Alarm video");
    case 3: return WQLocalized("All video");
    case 4: return WQLocalized("Manual video");
    case 5: return WQLocalized("Timing video");
    case 6: return WQLocalized("Motion detection video");
    case 7: return WQLocalized("I/O alarm video");
    // Codes outside 1 to 7 give an empty cell.
    default: return QString();
    }
}
