/*
 * Shows a device tree beside a live-view display grid. WQSTreeNode owns its children through
 * unique_ptr and keeps a raw pointer to its parent. WQSDeviceTreeModel shows a tree it does not
 * own, using node addresses as the index pointers. The controller owns the tree and detaches the
 * model with setRoot(nullptr) before replacing or dropping it, so the view never keeps an index
 * into a freed node.
 */
#include "NewWQSLiveViewController.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QTreeView>

#include "LiveView/DisplayManager.h"
#include "WQLog.h"

// ---------------------------------------------------------------- tree node

WQSTreeNode *WQSTreeNode::addChild(std::unique_ptr<WQSTreeNode> child) {
    // The back-pointer is set before the move, while the child is still reachable through the
    // argument.
    child->parent = this;
    children.push_back(std::move(child));
    return children.back().get();
}

std::string WQSTreeNode::description(int depth) const {
    // Two spaces per level; for example, depth 2 indents by 4. A node without an item prints an
    // empty line.
    std::string text = std::string(2 * static_cast<size_t>(depth), ' ') + (item ? item->description() : "") + "\n";
    for (const auto &child : children) text += child->description(depth + 1);
    return text;
}

// ---------------------------------------------------------------- model

void WQSDeviceTreeModel::setRoot(const WQSTreeNode *root) {
    // The reset makes the view drop every index it holds before _root changes.
    beginResetModel();
    _root = root;
    endResetModel();
}

const WQSTreeNode *WQSDeviceTreeModel::nodeAt(const QModelIndex &index) const {
    // An invalid index stands for the root, which is how top-level rows are reached.
    if (!index.isValid()) return _root;
    return static_cast<const WQSTreeNode *>(index.internalPointer());
}

QModelIndex WQSDeviceTreeModel::index(int row, int column, const QModelIndex &parent) const {
    const WQSTreeNode *node = nodeAt(parent);
    // One column only; any other column, or a row out of range, gives an invalid index.
    if (!node || column != 0 || row < 0 || row >= static_cast<int>(node->children.size())) return QModelIndex();
    return createIndex(row, column, node->children[static_cast<size_t>(row)].get());
}

QModelIndex WQSDeviceTreeModel::parent(const QModelIndex &child) const {
    const WQSTreeNode *node = child.isValid() ? nodeAt(child) : nullptr;
    const WQSTreeNode *up = node ? node->parent : nullptr;
    // Children of the root get an invalid parent index; otherwise the row is found by scanning the
    // grandparent's children.
    if (!up || up == _root || !up->parent) return QModelIndex();
    const auto &siblings = up->parent->children;
    for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i].get() == up) return createIndex(static_cast<int>(i), 0, const_cast<WQSTreeNode *>(up));
    return QModelIndex();
}

int WQSDeviceTreeModel::rowCount(const QModelIndex &parent) const {
    const WQSTreeNode *node = nodeAt(parent);
    return node ? static_cast<int>(node->children.size()) : 0;
}

int WQSDeviceTreeModel::columnCount(const QModelIndex &) const { return 1; }

bool WQSDeviceTreeModel::hasChildren(const QModelIndex &parent) const {
    if (!parent.isValid()) return _root && !_root->children.empty();
    const WQSTreeNode *node = nodeAt(parent);
    // The expander follows the item's iNodeType, not whether the node actually has children.
    return node && node->item && node->item->iNodeType() == 0;
}

QVariant WQSDeviceTreeModel::data(const QModelIndex &index, int role) const {
    const WQSTreeNode *node = index.isValid() ? nodeAt(index) : nullptr;
    // Only the display role has data: the item's nodeName.
    if (!node || !node->item || role != Qt::DisplayRole) return QVariant();
    return QString::fromStdString(node->item->nodeName());
}

// ---------------------------------------------------------------- controller

NewWQSLiveViewController::NewWQSLiveViewController(QWidget *parent) : QWidget(parent) {
    setObjectName("NewWQSLiveViewController");
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _devOutlineView = new QTreeView(this);
    _devOutlineView->setObjectName("devOutlineView");
    _devOutlineView->header()->hide();
    // A double-click does not expand a node; it calls _outlineViewDoubleAction instead.
    _devOutlineView->setExpandsOnDoubleClick(false);
    _devOutlineView->setMinimumWidth(200);
    _devOutlineView->setMaximumWidth(320);
    _model = new WQSDeviceTreeModel(this);
    _devOutlineView->setModel(_model);
    _displayManager = new WQDisplayManager(QRect(0, 0, 800, 600), this);
    _displayManager->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The display area starts at 800 by 600 and is then sized by the layout, since it expands.
    _displayManager->setLayout(16);
    row->addWidget(_devOutlineView);
    row->addWidget(_displayManager, 1);
    connect(_devOutlineView, &QTreeView::doubleClicked, this, [this](const QModelIndex &) {
        _outlineViewDoubleAction();
    });
}

NewWQSLiveViewController::~NewWQSLiveViewController() {
    // The view must not read a tree that is already gone.
    _model->setRoot(nullptr);
}

void NewWQSLiveViewController::setDevTreeNode(std::unique_ptr<WQSTreeNode> root) {
    // The model is detached before the move assignment frees the old tree.
    _model->setRoot(nullptr);
    _devTreeNode = std::move(root);
    if (_devTreeNode) WQLog("tree Node %s", _devTreeNode->description().c_str());
    _model->setRoot(_devTreeNode.get());
}

const std::vector<std::unique_ptr<WQSTreeNode>> &NewWQSLiveViewController::childrenForItem(
    const WQSTreeNode *node) const {
    // A static empty vector lets a reference be returned when there is no tree.
    static const std::vector<std::unique_ptr<WQSTreeNode>> none;
    if (!node) node = _devTreeNode.get();
    return node ? node->children : none;
}

bool NewWQSLiveViewController::isItemExpandable(const WQSTreeNode *node) const {
    // Uses the same test as the model's hasChildren.
    return node && node->item && node->item->iNodeType() == 0;
}

void NewWQSLiveViewController::_outlineViewDoubleAction() {}
