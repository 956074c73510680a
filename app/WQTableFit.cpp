#include "WQTableFit.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPointer>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace {

// What a cell adds around its text, and what a header section adds.
int CellPadding(const QTableView *table) {
    return 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1) + 2;
}
int HeaderPadding(const QTableView *table) {
    return 2 * table->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, table->horizontalHeader()) + 4;
}

// Shows each cell with a break opportunity after its hyphens, underscores
// and slashes ("23:58:08-00:02:48", "01-2013-05-07.mp4"), so that a long
// text wraps there rather than at an arbitrary letter.
class BreakingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = WQTableFit::breakable(option->text);
    }
};

// least plus a share of what is left of available, in proportion to how
// far each column is from most.
std::vector<int> Share(const std::vector<int> &least, const std::vector<int> &most, int available) {
    std::vector<int> width = least;
    int lack = 0, spare = available;
    for (size_t c = 0; c < least.size(); ++c) lack += std::max(0, most[c] - least[c]), spare -= least[c];
    int given = 0;
    for (size_t c = 0; c < least.size(); ++c) {
        const int share = int((long long)spare * std::max(0, most[c] - least[c]) / std::max(1, lack));
        width[c] += share;
        given += share;
    }
    width.back() += spare - given;
    return width;
}

class Fitter : public QObject {
public:
    explicit Fitter(QTableView *table) : QObject(table), _table(table) {
        table->setWordWrap(true);
        table->setTextElideMode(Qt::ElideNone);
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->horizontalHeader()->setStretchLastSection(false);
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        table->setItemDelegate(new BreakingDelegate(table));
        _viewport = table->viewport();
        _viewport->installEventFilter(this);
        _pending.setSingleShot(true);
        _pending.setInterval(0);
        connect(&_pending, &QTimer::timeout, this, [this] { fit(); });
        watch(table->model());
        fit();
    }

    bool eventFilter(QObject *watched, QEvent *event) override {
        // Compared by address only: the viewport still has events while
        // the table around it is being destroyed.
        if (watched == _viewport && event->type() == QEvent::Resize) fit();
        return false;
    }

    void fit() {
        QAbstractItemModel *model = _table->model();
        if (model != _model) watch(model);
        if (!model) return;
        const int columns = model->columnCount();
        if (columns <= 0) return;
        const QFontMetrics cells(_table->font());
        const QFontMetrics header(_table->horizontalHeader()->font());
        const int pad = CellPadding(_table), headerPad = HeaderPadding(_table);
        std::vector<int> whole(size_t(columns), 0), piece(size_t(columns), 0), title(size_t(columns), 0);
        for (int c = 0; c < columns; ++c) {
            const WQTableFit::Need h =
                WQTableFit::need(header, model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
            // A header is never wrapped: its whole text is its least width.
            whole[size_t(c)] = h.whole + headerPad - pad;
            piece[size_t(c)] = h.whole + headerPad - pad;
            title[size_t(c)] = h.whole + headerPad;
            for (int r = 0; r < model->rowCount(); ++r) {
                const WQTableFit::Need n = WQTableFit::need(cells, model->index(r, c).data().toString());
                whole[size_t(c)] = std::max(whole[size_t(c)], n.whole);
                piece[size_t(c)] = std::max(piece[size_t(c)], n.piece);
            }
            whole[size_t(c)] += pad;
            piece[size_t(c)] += pad;
        }
        const int available = _table->viewport()->width();
        const auto sum = [](const std::vector<int> &v) {
            int total = 0;
            for (int x : v) total += x;
            return total;
        };
        std::vector<int> width;
        if (sum(whole) <= available) {
            // Room for every whole text: the last column takes what is left.
            width = whole;
            width.back() += available - sum(whole);
        } else if (sum(piece) <= available) {
            // Texts wrap between words: each column gets its widest word and
            // a share of the rest as large as what its whole texts lack.
            width = Share(piece, whole, available);
        } else if (sum(title) <= available) {
            // Words themselves must wrap: only the headers are kept whole.
            width = Share(title, piece, available);
        } else {
            width = title;   // narrower than the headers: nothing more to do
        }
        for (int c = 0; c < columns; ++c) _table->horizontalHeader()->resizeSection(c, width[size_t(c)]);
        _table->resizeRowsToContents();
    }

private:
    void watch(QAbstractItemModel *model) {
        if (_model) disconnect(_model, nullptr, this, nullptr);
        _model = model;
        if (!model) return;
        auto later = [this] { _pending.start(); };
        connect(model, &QAbstractItemModel::modelReset, this, later);
        connect(model, &QAbstractItemModel::layoutChanged, this, later);
        connect(model, &QAbstractItemModel::rowsInserted, this, later);
        connect(model, &QAbstractItemModel::rowsRemoved, this, later);
        connect(model, &QAbstractItemModel::dataChanged, this, later);
        connect(model, &QAbstractItemModel::headerDataChanged, this, later);
    }

    QTableView *_table;
    QObject *_viewport = nullptr;
    QPointer<QAbstractItemModel> _model;
    QTimer _pending;
};

}  // namespace

namespace WQTableFit {

QString breakable(const QString &text) {
    QString out;
    out.reserve(text.size() + 8);
    for (int i = 0; i < text.size(); ++i) {
        out += text[i];
        if ((text[i] == '-' || text[i] == '_' || text[i] == '/') && i + 1 < text.size()) out += QChar(0x200B);
    }
    return out;
}

Need need(const QFontMetrics &metrics, const QString &shown) {
    Need n;
    const QString text = breakable(shown);
    n.whole = metrics.horizontalAdvance(shown);
    // The pieces between line-break opportunities (after a blank, after a
    // hyphen), their trailing blanks left out.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    int start = 0;
    while (finder.toNextBoundary() != -1) {
        const int end = finder.position();
        n.piece = std::max(n.piece, metrics.horizontalAdvance(text.mid(start, end - start).trimmed()));
        start = end;
    }
    if (start < text.size()) n.piece = std::max(n.piece, metrics.horizontalAdvance(text.mid(start).trimmed()));
    return n;
}

void fitToPane(QTableView *table) {
    if (table) new Fitter(table);
}

}  // namespace WQTableFit
