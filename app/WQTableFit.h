#pragma once
// Result tables in a narrow side pane: every column gets the width its texts
// need, and when the pane is narrower than all of them together the columns
// share it and their texts wrap (at blanks and hyphens first, anywhere when a
// word is longer than its column) rather than being cut or scrolled away.
// Rows grow to the wrapped texts. The widths follow the table's size and its
// model's contents.
class QTableView;
class QString;
class QFontMetrics;

namespace WQTableFit {

// Applies the fit to a table for as long as it lives.
void fitToPane(QTableView *table);

// The text as a cell shows it: a break opportunity (a zero-width space)
// after each hyphen, underscore and slash.
QString breakable(const QString &text);

// Widths for texts of one column: the whole widest text, and the widest
// piece that cannot be broken.
struct Need {
    int whole = 0;
    int piece = 0;
};
Need need(const QFontMetrics &metrics, const QString &text);

}  // namespace WQTableFit
