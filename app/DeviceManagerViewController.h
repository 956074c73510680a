#pragma once
// The device list: the device store's devices with their channels in a tree,
// add / edit / delete, a lock that guards in-place renaming, connect and
// disconnect. It starts no video itself: it posts the start and stop
// notifications the live view observes. A plain QWidget, so the live view can
// place it in its own layout.
#include <QAbstractItemModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <memory>

#include "DeviceInfoWindowController.h"
#include "VRQDeviceItem.h"

class QLabel;
class QToolButton;
class QTreeView;
class NewDeviceManager;

// The tree model over the store's nodes (the outline's data source).
class DeviceTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    DeviceTreeModel(NewDeviceManager *store, std::shared_ptr<WQTreeNode> root, const bool *editable,
                    QObject *parent = nullptr);
    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;

    WQTreeNode *nodeForIndex(const QModelIndex &index) const;
    QModelIndex indexForNode(const WQTreeNode *node) const;
    // Around any change of the tree's shape.
    void beginReload() { beginResetModel(); }
    void endReload() { endResetModel(); }

    // The text of a row: the device's name, the channel's name, or
    // "Channel<n + 1>" for a channel without one.
    static QString rowText(const WQTreeNode &node);

private:
    WQTreeNode *nodeOrRoot(const QModelIndex &index) const;
    NewDeviceManager *_store;
    std::shared_ptr<WQTreeNode> _root;
    const bool *_editable;
};

// Draws a row: the icon in a square-ish frame twice as wide as high, then the
// title centred vertically beside it.
class WQDeviceItemCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    static QRect imageFrameForInteriorFrame(const QRect &frame);
    static QRect titleFrameForInteriorFrame(const QRect &frame, int titleHeight);
};

class DeviceManagerViewController : public QWidget, public DeviceInfoDelegate {
    Q_OBJECT
public:
    // store: null for the application's store.
    explicit DeviceManagerViewController(QWidget *parent = nullptr, NewDeviceManager *store = nullptr);
    ~DeviceManagerViewController() override;

    void onAddDevice();
    void onEditDevice();
    void onDelDevice();
    void onLockOrUnlockDevice(int value);
    void onConnectDevice();
    void onDisconnectDevice();

    // The selected row's node (device or channel), or null.
    WQTreeNode *itemForSelected() const;
    const std::vector<std::shared_ptr<WQTreeNode>> &childrensOfItem(const WQTreeNode *node) const;

    void deviceInfoWindowController(DeviceInfoWindowController *sheet, std::shared_ptr<VRQDeviceItem> item) override;
    void deviceInfoWindowController(DeviceInfoWindowController *sheet, std::shared_ptr<VRQDeviceItem> item,
                                    std::shared_ptr<VRQDeviceItem> from) override;

    bool deviceEditable() const { return _deviceEditable; }
    QTreeView *outlineView() const { return _deviceOutlineView; }
    DeviceTreeModel *model() const { return _model; }
    // The sheet opened last, while it is open.
    DeviceInfoWindowController *currentSheet() const { return _sheet; }
    // Selects the row of a node (device or channel).
    void selectNode(const WQTreeNode *node);
    void reloadData();

    QLabel *titleLabel() const { return _titleLabel; }
    QToolButton *addButton() const { return _addButton; }
    QToolButton *delButton() const { return _delButton; }
    QToolButton *edlButton() const { return _edlButton; }
    QToolButton *lockButton() const { return _lockButton; }
    QToolButton *connectButton() const { return _connectBtn; }
    QToolButton *disconnectButton() const { return _disconnBtn; }

private:
    void postForSelected(const char *deviceNote, const char *channelNote);
    void awakeFromNib();
    void openSheet(const QString &title, std::shared_ptr<VRQDeviceItem> device);
    void acceptSheet(DeviceInfoWindowController *sheet);
    void onDoubleClick(const QModelIndex &index);
    // Runs a change of the tree's shape, keeping expanded devices expanded.
    template <typename F>
    auto changeTree(F change) -> decltype(change());

    NewDeviceManager *_store;
    QTreeView *_deviceOutlineView = nullptr;
    DeviceTreeModel *_model = nullptr;
    std::shared_ptr<WQTreeNode> _deviceTreeNode;
    bool _deviceEditable = false;
    QLabel *_titleLabel = nullptr;
    QToolButton *_addButton = nullptr, *_delButton = nullptr, *_edlButton = nullptr, *_lockButton = nullptr,
                *_connectBtn = nullptr, *_disconnBtn = nullptr;
    QPointer<DeviceInfoWindowController> _sheet;
};
