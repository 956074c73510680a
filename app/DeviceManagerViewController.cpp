/*
 * Shows the device store's tree of devices and their channels in a one-column tree view, and turns
 * the view's buttons into store changes and notifications. DeviceTreeModel reads the store's root
 * node live, and each index points straight at its WQTreeNode. Every change of the tree's shape
 * (add, edit, delete, reload) therefore runs inside changeTree, which resets the model and then
 * re-expands the device rows that were open. Adding and editing go through a
 * DeviceInfoWindowController sheet that calls back one of the two deviceInfoWindowController
 * methods; an accepted change is saved, the sheet is closed and DeviceDidChannge is posted. The
 * lock flag _deviceEditable is shared with the model by pointer: while it is set, rows are renamed
 * in place and double click or connect start nothing.
 */
#include "DeviceManagerViewController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <cmath>
#include <set>

#include "Localization.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "WQAlert.h"
#include "WQLog.h"

namespace {
// Returned by reference from childrensOfItem, so it has to outlive every caller; a local empty
// vector could not be returned that way.
const std::vector<std::shared_ptr<WQTreeNode>> kNoChildren;

// Icons come from the current style, drive-net for devices and desktop for channels, and are
// looked up again at each data() call.
QIcon DeviceIcon() { return QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon); }
QIcon ChannelIcon() { return QApplication::style()->standardIcon(QStyle::SP_DesktopIcon); }
}  // namespace

// ---------------------------------------------------------------- model

// Saves the store; a list that could not be written is the user's to know
// about (the changes live only in memory until a save succeeds).
static void SaveDeviceList(NewDeviceManager &store) {
    // A result of 1 counts as saved; any other result shows the alert with the file path.
    if (store.save() == 1) return;
    WQAlert::showAlertOnlyMessage(WQLocalized("The device list could not be saved:") + " " +
                                  QString::fromStdString(store.filePath()));
}

// editable points at the controller's flag and is read at each flags() call, so toggling the lock
// needs no model reset; a null pointer means rows are never editable.
DeviceTreeModel::DeviceTreeModel(NewDeviceManager *store, std::shared_ptr<WQTreeNode> root, const bool *editable,
                                 QObject *parent)
    : QAbstractItemModel(parent), _store(store), _root(std::move(root)), _editable(editable) {}

WQTreeNode *DeviceTreeModel::nodeForIndex(const QModelIndex &index) const {
    // The internal pointer is the raw node, owned by the shared_ptrs in its parent's child vector;
    // an index stays valid only until the tree changes, which is why shape changes go through
    // beginReload/endReload.
    return index.isValid() ? static_cast<WQTreeNode *>(index.internalPointer()) : nullptr;
}

WQTreeNode *DeviceTreeModel::nodeOrRoot(const QModelIndex &index) const {
    // An invalid index stands for the hidden root, whose children are the device rows.
    return index.isValid() ? nodeForIndex(index) : _root.get();
}

QModelIndex DeviceTreeModel::indexForNode(const WQTreeNode *node) const {
    // The root has no row of its own, and a negative row from indexInParent is taken as having no
    // place in the tree.
    if (!node || node == _root.get()) return QModelIndex();
    int row = node->indexInParent();
    if (row < 0) return QModelIndex();
    return createIndex(row, 0, const_cast<WQTreeNode *>(node));
}

QModelIndex DeviceTreeModel::index(int row, int column, const QModelIndex &parent) const {
    WQTreeNode *p = nodeOrRoot(parent);
    // Only column 0 exists, and out-of-range rows give an invalid index instead of reading past
    // the child vector.
    if (!p || column != 0 || row < 0 || static_cast<size_t>(row) >= p->childNodes().size()) return QModelIndex();
    return createIndex(row, 0, p->childNodes()[static_cast<size_t>(row)].get());
}

QModelIndex DeviceTreeModel::parent(const QModelIndex &child) const {
    WQTreeNode *node = nodeForIndex(child);
    if (!node) return QModelIndex();
    WQTreeNode *p = node->parentNode();
    // Devices, whose parent is the root, report an invalid parent, which makes them top-level
    // rows.
    if (!p || p == _root.get()) return QModelIndex();
    return indexForNode(p);
}

int DeviceTreeModel::rowCount(const QModelIndex &parent) const {
    // Following Qt's convention, only column-0 indexes have children.
    if (parent.isValid() && parent.column() != 0) return 0;
    WQTreeNode *p = nodeOrRoot(parent);
    return p ? static_cast<int>(p->childNodes().size()) : 0;
}

int DeviceTreeModel::columnCount(const QModelIndex &) const { return 1; }

bool DeviceTreeModel::hasChildren(const QModelIndex &parent) const {
    // Device rows are expandable, channel rows are not.
    if (!parent.isValid()) return !_root->childNodes().empty();
    WQTreeNode *node = nodeForIndex(parent);
    // A device without channels shows no expand arrow; a node that is neither device nor channel
    // shows none either.
    return node && node->device() && !node->childNodes().empty();
}

QString DeviceTreeModel::rowText(const WQTreeNode &node) {
    if (auto device = node.device()) return QString::fromStdString(device->name().value_or(""));
    if (auto channel = node.channel()) {
        std::string name = channel->channelName();
        if (!name.empty()) return QString::fromStdString(name);
        // Channel numbers start at 0: channel 0 reads "Channel1" and channel 3 reads "Channel4",
        // with the localized word and no space.
        return QString("%1%2").arg(WQLocalized("Channel")).arg(channel->channelNumber() + 1);
    }
    return QStringLiteral("Device");
}

QVariant DeviceTreeModel::data(const QModelIndex &index, int role) const {
    WQTreeNode *node = nodeForIndex(index);
    if (!node) return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return rowText(*node);
    case Qt::EditRole:
        // The editor starts from the stored name, so an unnamed channel is edited from an empty
        // text, not from "Channel<n>".
        if (auto device = node->device()) return QString::fromStdString(device->name().value_or(""));
        if (auto channel = node->channel()) return QString::fromStdString(channel->channelName());
        return QStringLiteral("Device");
    case Qt::DecorationRole:
        if (node->device()) return DeviceIcon();
        if (node->channel()) return ChannelIcon();
        return QVariant();
    default:
        return QVariant();
    }
}

bool DeviceTreeModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    WQTreeNode *node = nodeForIndex(index);
    // Only the edit role writes; any other role leaves the node untouched.
    if (!node || role != Qt::EditRole) return false;
    // The text is stored as typed, empty included; a channel whose name is emptied shows
    // "Channel<n + 1>" again.
    const std::string text = value.toString().toStdString();
    if (auto device = node->device())
        device->setName(text);
    else if (auto channel = node->channel())
        channel->setChannelName(text);
    else
        return false;
    // Renaming saves at once but tells nobody: the other views see the new
    // name on their next reload.
    if (_store) SaveDeviceList(*_store);
    // Only this cell changes and the tree keeps its shape, so a dataChanged is enough and no reset
    // is needed.
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags DeviceTreeModel::flags(const QModelIndex &index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Because the flag is read here at each call, editing stops as soon as the lock is released.
    if (_editable && *_editable) f |= Qt::ItemIsEditable;
    return f;
}

// ---------------------------------------------------------------- cell

QRect WQDeviceItemCell::imageFrameForInteriorFrame(const QRect &frame) {
    // The icon frame sits at the row's left and is twice as wide as the row is high, rounded up: a
    // 20-pixel row gives a 40×20 frame.
    return QRect(frame.x(), frame.y(), static_cast<int>(std::ceil(frame.height() * 2.0)), frame.height());
}

QRect WQDeviceItemCell::titleFrameForInteriorFrame(const QRect &frame, int titleHeight) {
    QRect i = imageFrameForInteriorFrame(frame);
    const int x = i.x() + i.width();
    // The title takes the rest of the width: for a frame at x 0, 200 wide and 20 high, the title
    // starts at x 40 and is 160 wide.
    const int width = frame.x() + frame.width() - x;
    // The title is centred vertically and rounded down: with row y 0, height 20 and a 15-pixel
    // title, y = floor(10 − 7.5) = 2.
    const int y = static_cast<int>(std::floor(i.y() + i.height() * 0.5 - titleHeight * 0.5));
    return QRect(x, y, width, titleHeight);
}

void WQDeviceItemCell::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QStyleOptionViewItem opt = option;
    // Fills text, icon, state and palette from the model's display and decoration roles.
    initStyleOption(&opt, index);
    const QWidget *widget = opt.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    // Background and selection as the style draws them, without text or icon.
    QStyleOptionViewItem background = opt;
    background.text.clear();
    background.icon = QIcon();
    // The style draws the row's background and selection with its text and icon cleared, so it
    // does not draw them again at its own positions; both are painted below in this cell's frames.
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const QRect frame = opt.rect;
    const QRect imageFrame = imageFrameForInteriorFrame(frame);
    if (!opt.icon.isNull()) {
        const int side = imageFrame.height() - 2;
        // The icon is a square one pixel inside the frame's height, centred across the frame:
        // height 20 gives side 18 at x + (40 − 18) / 2 = x + 11 and y + 1.
        QRect iconRect(imageFrame.x() + (imageFrame.width() - side) / 2, imageFrame.y() + 1, side, side);
        opt.icon.paint(painter, iconRect);
    }
    const int h = opt.fontMetrics.height();
    const QRect title = titleFrameForInteriorFrame(frame, h);
    painter->save();
    // On a selected row the title uses the highlighted-text colour, so it stays readable on the
    // selection background.
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    // A long name is cut with an ellipsis at the right so it fits the title width.
    painter->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                      opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, title.width()));
    painter->restore();
}

// ---------------------------------------------------------------- list

DeviceManagerViewController::DeviceManagerViewController(QWidget *parent, NewDeviceManager *store)
    : QWidget(parent), _store(store ? store : &NewDeviceManager::shareMananger()) {
    setObjectName("DeviceManagerViewController");
    // The model gets this same root, so the view and the controller both read the store's tree as
    // it changes.
    _deviceTreeNode = _store->deviceTreeNode();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    _titleLabel = new QLabel(this);
    _titleLabel->setObjectName("titleLabel");
    layout->addWidget(_titleLabel);

    _deviceOutlineView = new QTreeView(this);
    _deviceOutlineView->setObjectName("deviceOutlineView");
    // The model is a child of this widget and is destroyed with it, so the pointer to
    // _deviceEditable never outlives the flag.
    _model = new DeviceTreeModel(_store, _deviceTreeNode, &_deviceEditable, this);
    _deviceOutlineView->setModel(_model);
    _deviceOutlineView->setHeaderHidden(true);
    _deviceOutlineView->setItemDelegate(new WQDeviceItemCell(_deviceOutlineView));
    _deviceOutlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    // A double click edits only while rows are editable; while they are locked it reaches
    // onDoubleClick and connects.
    _deviceOutlineView->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    // Without this line, a double click on a device row would also expand or collapse it.
    _deviceOutlineView->setExpandsOnDoubleClick(false);
    layout->addWidget(_deviceOutlineView, 1);

    auto *buttons = new QHBoxLayout;
    // Buttons are added to the row in call order; the stretch added after the lock button pushes
    // connect and disconnect to the right.
    auto button = [&](const char *name, QStyle::StandardPixmap icon) {
        auto *b = new QToolButton(this);
        b->setObjectName(name);
        b->setIcon(style()->standardIcon(icon));
        b->setAutoRaise(true);
        buttons->addWidget(b);
        return b;
    };
    _addButton = button("addButton", QStyle::SP_FileDialogNewFolder);
    _delButton = button("delButton", QStyle::SP_TrashIcon);
    _edlButton = button("edlButton", QStyle::SP_FileDialogDetailedView);
    _lockButton = button("lockButton", QStyle::SP_DialogApplyButton);
    // The lock's checked state is what drives _deviceEditable, through the toggled connection
    // below.
    _lockButton->setCheckable(true);
    buttons->addStretch(1);
    _connectBtn = button("connectBtn", QStyle::SP_MediaPlay);
    _disconnBtn = button("disconnBtn", QStyle::SP_MediaStop);
    layout->addLayout(buttons);

    connect(_addButton, &QToolButton::clicked, this, [this] { onAddDevice(); });
    connect(_delButton, &QToolButton::clicked, this, [this] { onDelDevice(); });
    connect(_edlButton, &QToolButton::clicked, this, [this] { onEditDevice(); });
    connect(_lockButton, &QToolButton::toggled, this, [this](bool on) { onLockOrUnlockDevice(on ? 1 : 0); });
    connect(_connectBtn, &QToolButton::clicked, this, [this] { onConnectDevice(); });
    connect(_disconnBtn, &QToolButton::clicked, this, [this] { onDisconnectDevice(); });
    connect(_deviceOutlineView, &QTreeView::doubleClicked, this, [this](const QModelIndex &i) { onDoubleClick(i); });
    awakeFromNib();
}

DeviceManagerViewController::~DeviceManagerViewController() {
    // The sheet is a child widget, and child widgets are deleted only after this destructor's body
    // has run; clearing its delegate keeps it from calling back into a controller that is going
    // away. _sheet is null when the sheet has already closed.
    if (_sheet) _sheet->setDelegate(nullptr);
}

void DeviceManagerViewController::awakeFromNib() {
    // onLockOrUnlockDevice later replaces the lock button's tooltip.
    _titleLabel->setText(WQLocalized("Device List"));
    _addButton->setToolTip(WQLocalized("Add device"));
    _delButton->setToolTip(WQLocalized("Delete device"));
    _edlButton->setToolTip(WQLocalized("Edit device"));
    _lockButton->setToolTip(WQLocalized("Lock"));
    _connectBtn->setToolTip(WQLocalized("Connect"));
    _disconnBtn->setToolTip(WQLocalized("Disconnect"));
}

template <typename F>
auto DeviceManagerViewController::changeTree(F change) -> decltype(change()) {
    std::set<const WQTreeNode *> expanded;
    for (auto &node : _deviceTreeNode->childNodes())
        if (_deviceOutlineView->isExpanded(_model->indexForNode(node.get()))) expanded.insert(node.get());
    _model->beginReload();
    // The change runs between the reset's begin and end, so the view reads no index whose node is
    // being removed; its result, such as delDevice's, is handed back to the caller.
    auto result = change();
    _model->endReload();
    for (auto &node : _deviceTreeNode->childNodes())
        if (expanded.count(node.get())) _deviceOutlineView->expand(_model->indexForNode(node.get()));
    return result;
}

void DeviceManagerViewController::reloadData() {
    // An empty change: only the reset and the re-expansion run, which picks up whatever the store
    // changed.
    changeTree([] { return 0; });
}

WQTreeNode *DeviceManagerViewController::itemForSelected() const {
    QModelIndexList rows = _deviceOutlineView->selectionModel()->selectedIndexes();
    if (rows.isEmpty()) return nullptr;
    // With single selection and one column, the first selected index is the selected row.
    return _model->nodeForIndex(rows.front());
}

const std::vector<std::shared_ptr<WQTreeNode>> &DeviceManagerViewController::childrensOfItem(
    const WQTreeNode *node) const {
    if (!node) return _deviceTreeNode->childNodes();
    // A null node stands for the root, so the device list is returned; a node without children
    // gets the shared empty vector.
    return node->childNodes().empty() ? kNoChildren : node->childNodes();
}

void DeviceManagerViewController::selectNode(const WQTreeNode *node) {
    QModelIndex index = _model->indexForNode(node);
    // The parent device is expanded first, so a selected channel row is visible.
    if (index.parent().isValid()) _deviceOutlineView->expand(index.parent());
    _deviceOutlineView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

void DeviceManagerViewController::onDoubleClick(const QModelIndex &index) {
    // While names are editable a double click edits, it connects nothing.
    if (_deviceEditable) return;
    // onConnectDevice acts on the selection, so the clicked row is selected first.
    _deviceOutlineView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    onConnectDevice();
}

void DeviceManagerViewController::onConnectDevice() {
    // Unlike connecting, disconnecting works whether or not rows are editable.
    if (_deviceEditable) return;
    postForSelected(WQNotificationName::NewDeviceStartLive, WQNotificationName::NewPlayerStartLive);
}

void DeviceManagerViewController::onDisconnectDevice() {
    postForSelected(WQNotificationName::StopDeviceLive, WQNotificationName::StopChannelLive);
}

// Posts the device's dictionary for a selected device, or the dictionary with
// the channel number for a selected channel.
void DeviceManagerViewController::postForSelected(const char *deviceNote, const char *channelNote) {
    WQTreeNode *node = itemForSelected();
    if (!node) return;
    auto &center = WQNotificationCenter::defaultCenter();
    if (auto device = node->device()) {
        center.post(deviceNote, std::any(), device->deviceInformation());
    } else if (auto channel = node->channel()) {
        WQTreeNode *parent = node->parentNode();
        auto device = parent ? parent->device() : nullptr;
        if (!device) return;
        DeviceParams params = device->deviceInformation();
        // A channel's post is its device's parameters plus kChannelNumber; for channel 2 that is
        // deviceInformation() with kChannelNumber = 2. A channel without a parent device posts
        // nothing.
        params[kChannelNumber] = channel->channelNumber();
        center.post(channelNote, std::any(), params);
    }
}

void DeviceManagerViewController::onLockOrUnlockDevice(int value) {
    // Any nonzero value makes rows editable.
    _deviceEditable = value != 0;
    if (_lockButton->isChecked() != _deviceEditable) {
        // The method runs from the button's toggled signal, and it can also be called directly.
        // When the button disagrees with the flag, it is corrected with signals blocked, so
        // toggled does not call this method again.
        QSignalBlocker block(_lockButton);
        _lockButton->setChecked(_deviceEditable);
    }
    _lockButton->setToolTip(WQLocalized(_deviceEditable ? "Unlock" : "Lock"));
}

void DeviceManagerViewController::openSheet(const QString &title, std::shared_ptr<VRQDeviceItem> device) {
    // Each call makes a new, non-modal sheet owned by this widget and deleted when closed; _sheet
    // holds only the latest one and turns null once it is deleted.
    auto *sheet = new DeviceInfoWindowController(_store, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(title);
    sheet->setDevice(std::move(device));
    sheet->setDelegate(this);
    _sheet = sheet;
    sheet->show();
}

// A null device puts the sheet in add mode, with the default name.
void DeviceManagerViewController::onAddDevice() { openSheet(WQLocalized("Add Device"), nullptr); }

void DeviceManagerViewController::onEditDevice() {
    WQTreeNode *node = itemForSelected();
    // Channel rows cannot be edited, and with no row selected nothing happens.
    if (!node || !node->device()) return;
    openSheet(WQLocalized("Edit Device"), node->device());
}

void DeviceManagerViewController::onDelDevice() {
    WQTreeNode *node = itemForSelected();
    if (!node || !node->device()) return;
    WQAlertRequest alert;
    alert.informativeText = WQLocalized("Do you want delete it?");
    alert.buttons = QStringList{WQLocalized("Cancel"), WQLocalized("Delete")};
    // Any result other than 1 leaves the device in place.
    if (WQAlert::run(alert, this) != 1) return;
    auto device = node->device();  // keeps the item alive while its node goes
    // Any result other than 1 from delDevice counts as not deleted: nothing is saved and nothing
    // is posted.
    if (changeTree([&] { return _store->delDevice(*device); }) != 1) return;
    SaveDeviceList(*_store);
    // Its tiles must not go on playing a device that is gone.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::StopDeviceLive, std::any(),
                                               device->deviceInformation());
    // DeviceDidChannge carries nothing; whoever observes it reads the store again.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::DeviceDidChannge);
}

void DeviceManagerViewController::acceptSheet(DeviceInfoWindowController *sheet) {
    // The shared end of add and edit. Closing the sheet deletes it, because of WA_DeleteOnClose.
    SaveDeviceList(*_store);
    if (sheet) sheet->close();
    WQNotificationCenter::defaultCenter().post(WQNotificationName::DeviceDidChannge);
}

void DeviceManagerViewController::deviceInfoWindowController(DeviceInfoWindowController *sheet,
                                                             std::shared_ptr<VRQDeviceItem> item) {
    // A result of 0 from addDevice leaves the sheet open and saves nothing; any other result is
    // accepted.
    if (changeTree([&] { return _store->addDevice(item); }) == 0) return;
    acceptSheet(sheet);
}

void DeviceManagerViewController::deviceInfoWindowController(DeviceInfoWindowController *sheet,
                                                             std::shared_ptr<VRQDeviceItem> item,
                                                             std::shared_ptr<VRQDeviceItem> from) {
    // Editing needs the original item, and editDevice must return 1; otherwise the sheet stays
    // open and nothing is saved.
    if (!from || changeTree([&] { return _store->editDevice(item, *from); }) != 1) return;
    // Tiles started with the old address, port or login would go on playing
    // with them: they are stopped; the user starts the edited device anew.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::StopDeviceLive, std::any(),
                                               from->deviceInformation());
    acceptSheet(sheet);
}
