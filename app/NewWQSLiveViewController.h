#pragma once
// The platform edition's tree and grid: the platform's device tree in a tree
// view beside a 16-tile video grid. This edition starts no video: the grid
// stays empty and a double click on a row does nothing.
#include <QAbstractItemModel>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "WQDeviceItem.h"

class QTreeView;
class WQDisplayManager;

// One node of the device tree: its item and the nodes below it.
struct WQSTreeNode {
    std::shared_ptr<WQDeviceItem> item;
    WQSTreeNode *parent = nullptr;
    std::vector<std::unique_ptr<WQSTreeNode>> children;

    WQSTreeNode *addChild(std::unique_ptr<WQSTreeNode> child);
    // The items' descriptions, one line per node, indented by depth.
    std::string description(int depth = 0) const;
};

// The tree view's data source over a WQSTreeNode (not owned).
class WQSDeviceTreeModel : public QAbstractItemModel {
public:
    explicit WQSDeviceTreeModel(QObject *parent = nullptr) : QAbstractItemModel(parent) {}
    void setRoot(const WQSTreeNode *root);
    // The node of an index (the root for an invalid one).
    const WQSTreeNode *nodeAt(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    const WQSTreeNode *_root = nullptr;
};

class NewWQSLiveViewController : public QWidget {
public:
    explicit NewWQSLiveViewController(QWidget *parent = nullptr);
    ~NewWQSLiveViewController() override;

    // Takes the tree and shows it from its top level.
    void setDevTreeNode(std::unique_ptr<WQSTreeNode> root);
    const WQSTreeNode *devTreeNode() const { return _devTreeNode.get(); }

    // Data source: the children of a node (of the root for none), and
    // whether a node can be expanded (directories only).
    const std::vector<std::unique_ptr<WQSTreeNode>> &childrenForItem(const WQSTreeNode *node) const;
    bool isItemExpandable(const WQSTreeNode *node) const;

    // Double-click action of the tree: nothing in this edition.
    void _outlineViewDoubleAction();

    WQDisplayManager *displayManager() const { return _displayManager; }
    QTreeView *devOutlineView() const { return _devOutlineView; }
    WQSDeviceTreeModel *treeModel() const { return _model; }

private:
    WQDisplayManager *_displayManager = nullptr;
    QTreeView *_devOutlineView = nullptr;
    WQSDeviceTreeModel *_model = nullptr;
    std::unique_ptr<WQSTreeNode> _devTreeNode;
};
