/*
 * Builds the Record screen's search form and runs its searches. The constructor lays out the
 * labels, the date picker, the device and channel combo boxes, the buttons and a three-column
 * table, subscribes to device changes and fills texts and lists through awakeFromNib. Each device
 * change rebuilds the device combo from the store's tree, then the channel combo through
 * _userChangeDeviceSelected. onSearch walks the device's recording folder on a one-thread pool and
 * hands the result back to the GUI thread, where a generation counter drops stale results before
 * reloadTable fills the table. A double click or Preview posts the selected record.
 */
#include "RecSearchViewController.h"

#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include "FilePathManager.h"
#include "LiveView/RecordFolder.h"
#include "Localization.h"
#include "NewDeviceManager.h"
#include "Notifications.h"
#include "VRQDeviceItem.h"
#include "WQLog.h"
#include "WQTableFit.h"

namespace {
// Column ids match kColumnTitles by index. awakeFromNib stores each id in its header's UserRole,
// and reloadTable passes it to objectValue.
const char *const kColumns[] = {"name", "time", "size"};
const char *const kColumnTitles[] = {"Name", "Time", "Size"};

// An absent key gives an empty string, an integer gives its decimal text, and anything else is
// returned as the stored string.
std::string KeyText(const DeviceParams &params, const char *key) {
    auto it = params.find(key);
    if (it == params.end()) return std::string();
    if (const int64_t *n = std::get_if<int64_t>(&it->second)) return std::to_string(*n);
    return std::get<std::string>(it->second);
}
}  // namespace

RecSearchViewController::RecSearchViewController(QWidget *parent, NewDeviceManager *store)
    : QWidget(parent), _store(store) {
    setObjectName("RecSearchViewController");
    _dateLabel = new QLabel(this);
    _deviceLabel = new QLabel(this);
    _channelLabel = new QLabel(this);
    _searchDatePicker = new QDateEdit(this);
    _searchDatePicker->setCalendarPopup(true);
    _searchDatePicker->setDisplayFormat("yyyy-MM-dd");
    _devicePopUpButton = new QComboBox(this);
    _channelPopUpButton = new QComboBox(this);
    _searchButton = new QPushButton(this);
    _previewButton = new QPushButton(this);
    _recResultTableView = new QTableWidget(0, 3, this);
    _recResultTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    _recResultTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    _recResultTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _recResultTableView->verticalHeader()->hide();
    WQTableFit::fitToPane(_recResultTableView);

    auto *form = new QGridLayout;
    form->addWidget(_dateLabel, 0, 0);
    form->addWidget(_searchDatePicker, 0, 1);
    form->addWidget(_deviceLabel, 1, 0);
    form->addWidget(_devicePopUpButton, 1, 1);
    form->addWidget(_channelLabel, 2, 0);
    form->addWidget(_channelPopUpButton, 2, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(_searchButton);
    buttons->addWidget(_previewButton);
    auto *column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addLayout(buttons);
    column->addWidget(_recResultTableView, 1);

    // With one thread, searches queue and run one after another. The pool has no Qt parent, so the
    // destructor decides when it is joined.
    _searcher = std::make_unique<QThreadPool>();
    _searcher->setMaxThreadCount(1);

    _deviceObserver = WQNotificationCenter::defaultCenter().addObserver(
        WQNotificationName::DeviceDidChannge, this, [this](const WQNotification &) { _deviceDidChannge(); });
    connect(_searchButton, &QPushButton::clicked, this, [this] { onSearch(); });
    connect(_previewButton, &QPushButton::clicked, this, [this] { onPlayback(); });
    connect(_recResultTableView, &QTableWidget::cellDoubleClicked, this,
            [this] { _tableViewSelectionDidChange(); });
    // Called last because it sets texts on the widgets created above and fills both combo boxes.
    awakeFromNib();
}

RecSearchViewController::~RecSearchViewController() {
    // A walk under way finishes first; its result is dropped with this form.
    _searcher->clear();
    _searcher->waitForDone();
    WQNotificationCenter::defaultCenter().removeObserver(_deviceObserver);
}

NewDeviceManager &RecSearchViewController::store() const {
    return _store ? *_store : NewDeviceManager::shareMananger();
}

void RecSearchViewController::awakeFromNib() {
    _dateLabel->setText(WQLocalized("Date"));
    _deviceLabel->setText(WQLocalized("Device"));
    _channelLabel->setText(WQLocalized("Channel"));
    _searchButton->setText(WQLocalized("Search"));
    _previewButton->setText(WQLocalized("Preview"));
    for (int i = 0; i < 3; ++i) {
        auto *header = new QTableWidgetItem(WQLocalized(kColumnTitles[i]));
        header->setData(Qt::UserRole, QString(kColumns[i]));
        _recResultTableView->setHorizontalHeaderItem(i, header);
    }
    _deviceDidChannge();
    connect(_devicePopUpButton, QOverload<int>::of(&QComboBox::activated), this,
            [this] { _userChangeDeviceSelected(); });
    _searchDatePicker->setDate(QDate::currentDate());
}

void RecSearchViewController::_deviceDidChannge() {
    _searchDeviceTreeNode = store().deviceTreeNode();
    _devicePopUpButton->clear();
    _selectedTreeNode.reset();
    // A device without a name still gets an empty entry, so combo row n stays child node n, which
    // _userChangeDeviceSelected relies on.
    for (const auto &node : _searchDeviceTreeNode->childNodes()) {
        auto device = node->device();
        _devicePopUpButton->addItem(QString::fromStdString(device && device->name() ? *device->name() : ""));
    }
    _userChangeDeviceSelected();
}

void RecSearchViewController::_userChangeDeviceSelected() {
    const int index = _devicePopUpButton->currentIndex();
    // An empty combo (index -1) or an index outside the tree leaves an empty channel list.
    if (!_searchDeviceTreeNode || index < 0 ||
        index >= static_cast<int>(_searchDeviceTreeNode->childNodes().size())) {
        _channelPopUpButton->clear();
        return;
    }
    _selectedTreeNode = _searchDeviceTreeNode->childNodes()[index];
    _channelPopUpButton->clear();
    // "All" sits at row 0. Child nodes without a channel are skipped. An unnamed channel shows the
    // localized word followed by its number plus one, so channel number 2 shows as 3.
    _channelPopUpButton->addItem(WQLocalized("All"));
    for (const auto &node : _selectedTreeNode->childNodes()) {
        auto channel = node->channel();
        if (!channel) continue;
        const std::string name = channel->channelName();
        _channelPopUpButton->addItem(
            name.empty() ? QString("%1%2").arg(WQLocalized("Channel")).arg(channel->channelNumber() + 1)
                         : QString::fromStdString(name));
    }
}

std::string RecSearchViewController::deviceFolder() const {
    if (!_selectedTreeNode) return std::string();
    auto device = _selectedTreeNode->device();
    if (!device) return std::string();
    const DeviceParams params = device->deviceInformation();
    // The folder the live view records this device into.
    return WQDeviceRecordFolder(FilePathManager::videoFolderPath(), KeyText(params, kAddress),
                                KeyText(params, kPort));
}

void RecSearchViewController::onSearch() {
    // The counter is incremented before anything else, so every earlier walk becomes stale, even
    // when this call finds no folder.
    const int generation = ++_searchGeneration;
    _recResultFiles.clear();
    const std::string folder = deviceFolder();
    if (folder.empty()) {
        reloadTable();
        emit searchFinished();
        return;
    }
    const QDate date = _searchDatePicker->date();
    WQLog("%d:%d:%d", date.year(), date.month(), date.day());
    // start is midnight of the chosen day, with every other field zeroed by {}, and end is
    // 23:59:59 of the same day.
    _DateTime start{};
    start.year = static_cast<int16_t>(date.year());
    start.month = static_cast<int16_t>(date.month());
    start.day = static_cast<uint8_t>(date.day());
    _DateTime end = start;
    end.hour = 23;
    end.minute = 59;
    end.second = 59;
    const int index = _channelPopUpButton->currentIndex();
    // The channel filter is the combo row: 0 is "All" and n is the nth listed entry; an empty
    // combo gives 0.
    const int channel = index < 0 ? 0 : index;
    // Clears the old results at once, so they are not shown while the walk runs.
    reloadTable();
    ++_searchesRunning;
    _searcher->start([this, folder, start, end, channel, generation] {
        // A folder of thousands of files (or a slow disk) is walked here.
        WQLocalFolderEntity entity(folder);
        entity.setFilters({"mp4", "mov", "MOV", "MP4"});
        // Held in a shared_ptr so the copyable queued lambda can carry the vector and the GUI side
        // can move it out.
        auto found = std::make_shared<std::vector<WQLocalRecord>>(entity.childrenWithstart(start, end, channel));
        QMetaObject::invokeMethod(
            this,
            [this, found, generation] {
                // Decremented for every finished walk, stale or not, so searching() turns false
                // only after all walks have returned.
                --_searchesRunning;
                if (generation != _searchGeneration) return;   // a newer search replaces it
                _recResultFiles = std::move(*found);
                reloadTable();
                emit searchFinished();
            },
            Qt::QueuedConnection);
    });
}

QString RecSearchViewController::objectValue(const WQLocalRecord &record, const QString &column) {
    const _VideoFileInfo &info = record.info;
    if (column == "time")
        return QString::asprintf("%02d:%02d:%02d", info.StartTime.hour, info.StartTime.minute, info.StartTime.second);
    if (column == "name") {
        if (!info.pFileName) return QString();
        // The name is built from its stored length rather than read up to a terminator. Only the
        // last path part is shown, so "/v/a/b.mp4" gives "b.mp4".
        const QString path = QString::fromUtf8(info.pFileName, static_cast<qsizetype>(info.nFileNameLength));
        return path.section('/', -1);
    }
    if (column == "size") return QString::fromStdString(WQLocalSizeText(info.nFileSize));
    return QString();
}

void RecSearchViewController::reloadTable() {
    // clearContents deletes the old items. The table takes ownership of each new item passed to
    // setItem.
    _recResultTableView->clearContents();
    _recResultTableView->setRowCount(static_cast<int>(_recResultFiles.size()));
    for (int row = 0; row < static_cast<int>(_recResultFiles.size()); ++row) {
        for (int col = 0; col < 3; ++col) {
            auto *item = new QTableWidgetItem(objectValue(_recResultFiles[row], kColumns[col]));
            _recResultTableView->setItem(row, col, item);
        }
    }
}

void RecSearchViewController::onPlayback() { _tableViewSelectionDidChange(); }

void RecSearchViewController::_tableViewSelectionDidChange() {
    const int row = _recResultTableView->currentRow();
    // currentRow can stay set while nothing is selected, so both checks are needed before a record
    // is posted.
    if (row < 0 || row >= static_cast<int>(_recResultFiles.size())) return;
    if (_recResultTableView->selectedItems().isEmpty()) return;
    // std::any holds its own copy of the record, so receivers do not depend on _recResultFiles,
    // which the next search replaces.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::StartLocalRecord,
                                               std::any(_recResultFiles[row]));
}
