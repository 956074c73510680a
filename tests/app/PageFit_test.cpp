// On a real X display (CI runs the suite under Xvfb, with no window
// manager): the record search, playback, local recording and configuration
// pages at 1920×1080 cut no table column and clip no widget, and full screen
// covers the screen. Screenshots go to the test's temporary folder only.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionViewItem>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>
#include <QThread>
#include <QWindow>
#include <functional>
#include <memory>

#include "AppTestEnv.h"
#include "FakeParser.h"
#include "LiveView/DisplayManager.h"
#include "LocalConfigViewController.h"
#include "LocalRecordViewController.h"
#include "NewDeviceManager.h"
#include "TestFiles.h"
#include "PlaybackViewController.h"
#include "RecSearchViewController.h"
#include "UserManager.h"
#include "WQVodViewController.h"

namespace {

// Every wait in this file goes through apptest::WaitFor with the same limit of 10000, so a page
// that never shows fails its assertion instead of hanging the run.
bool Wait(const std::function<bool()> &done) { return apptest::WaitFor(done, 10000); }

// Every page is checked at 1920×1080. A failed assertion inside this helper ends only Show, and
// the calling test carries on.
void Show(QWidget *w) {
    w->resize(1920, 1080);
    w->show();
    // The window handle exists only once show() has made a native window, so it is checked before
    // isExposed(). Layout and grabs are read only after the X server exposes the window.
    ASSERT_TRUE(Wait([w] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
    apptest::ProcessEvents(10);
}

// Prefers what the X server shows for the native window. It falls back to the widget rendering
// itself when there is no screen or the grab comes back null.
void Shoot(QWidget *w, const std::string &file) {
    QScreen *screen = w->screen();
    QPixmap shot = screen ? screen->grabWindow(w->winId()) : QPixmap();
    if (shot.isNull()) shot = w->grab();
    // The result of save() is not checked, so a screenshot that fails to write does not fail a
    // test.
    shot.save(QString::fromStdString(apptest::TempHome() + "/" + file));
}

// Every column as wide as its header and as each word of its cells (a word
// ends at a blank, or after a hyphen, underscore or slash), every row as
// tall as its wrapped cells, and no column beyond the visible width.
void ExpectTableFits(QTableView *table) {
    // Failures are labelled with the table's object name, so the test sets that name on tables
    // that lack one.
    SCOPED_TRACE(table->objectName().toStdString());
    ASSERT_TRUE(table->isVisible());
    QAbstractItemModel *model = table->model();
    // With no rows, the cell checks below would pass without testing anything.
    ASSERT_GT(model->rowCount(), 0);
    QHeaderView *header = table->horizontalHeader();
    int total = 0;
    const QFontMetrics cellFont(table->font()), headerFont(header->font());
    // Takes the fewest non-blank characters that end with a hyphen, underscore or slash, or just
    // before a blank or at the end. For example, "16-2013-05-07-23-50-00.mp4" splits into "16-",
    // "2013-", "05-", "07-", "23-", "50-", "00.mp4", and "1023.99 MB" splits into "1023.99" and
    // "MB".
    const QRegularExpression words("[^ ]+?(?:[-_/]|(?= )|$)");
    for (int c = 0; c < model->columnCount(); ++c) {
        const QString title = model->headerData(c, Qt::Horizontal).toString();
        const int width = header->sectionSize(c);
        total += width;
        // The header's text plus an 8-pixel margin must fit the section width.
        EXPECT_LE(headerFont.horizontalAdvance(title) + 8, width) << "header " << title.toStdString();
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex index = model->index(r, c);
            const QString text = index.data().toString();
            const QRect cell = table->visualRect(index);
            auto it = words.globalMatch(text);
            while (it.hasNext()) {
                const QString word = it.next().captured(0);
                // Wrapping can break only between words, so each word alone must fit the cell with
                // 6 pixels to spare.
                EXPECT_LE(cellFont.horizontalAdvance(word), cell.width() - 6)
                    << "cell " << r << "," << c << " " << text.toStdString() << ": " << word.toStdString();
            }
            // Builds the option the delegate would paint with, wrapping on. The height it asks for
            // may exceed the row's height by at most one pixel.
            QStyleOptionViewItem option;
            option.initFrom(table->viewport());
            option.rect = cell;
            option.features |= QStyleOptionViewItem::WrapText;
            EXPECT_LE(table->itemDelegate()->sizeHint(option, index).height(), cell.height() + 1)
                << "cell " << r << "," << c << " " << text.toStdString();
        }
    }
    // The columns together must fit the viewport, and a scroll bar maximum of 0 means there is
    // nothing to scroll sideways.
    EXPECT_LE(total, table->viewport()->width());
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
}

// Every visible widget lies inside its parent, and buttons, labels and
// switches are at least as wide as their texts ask.
void ExpectNothingClipped(QWidget *root) {
    // findChildren searches recursively, so widgets at every depth under the page are checked.
    for (QWidget *w : root->findChildren<QWidget *>()) {
        // Hidden widgets and top-level windows are skipped, since a window's geometry is on the
        // screen, not in a parent.
        if (!w->isVisible() || w->isWindow() || !w->parentWidget()) continue;
        const std::string name = w->metaObject()->className() + std::string(" ") + w->objectName().toStdString();
        // geometry() is in the parent's coordinates, so it is compared against the parent's own
        // rect.
        EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry()))
            << name << " at " << w->geometry().x() << "," << w->geometry().y() << " " << w->width() << "x"
            << w->height() << " in " << w->parentWidget()->width() << "x" << w->parentWidget()->height();
        const bool texty = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLabel *>(w) ||
                           qobject_cast<QGroupBox *>(w);
        auto *button = qobject_cast<QAbstractButton *>(w);
        // Buttons and group boxes must be as wide as their minimum size hint. Labels are checked
        // below instead, and buttons with no text are exempt.
        if (texty && !qobject_cast<QLabel *>(w) && !(button && button->text().isEmpty())) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name;
        }
        // Only labels without word wrap are checked, since a wrapping label can move text to
        // another line.
        if (auto *label = qobject_cast<QLabel *>(w); label && !label->wordWrap() && !label->text().isEmpty()) {
            EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(label->text()))
                << name << " " << label->text().toStdString();
        }
    }
}

// Every time in this file falls on 2013-05-07; only the clock part varies.
_DateTime Time(int h, int mi, int s) { return _DateTime{2013, 5, 7, uint8_t(h), uint8_t(mi), uint8_t(s), 0}; }

class PageFit : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App(/*realDisplay=*/true);
        // GTEST_SKIP in SetUp skips the test body, so offscreen runs report a skip, not a failure.
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no X display (run under xvfb-run)";
        UserManager::setHashCost(1);
    }
};

}  // namespace

TEST_F(PageFit, RecordSearchAndPlaybackPage) {
    wqtest::TempDir dir;
    NewDeviceManager store(dir.path + "/Device.data");
    auto device = std::make_shared<VRQDeviceItem>();
    device->setName(std::string("Warehouse gate"));
    device->setAddress(std::string("127.0.0.1"));
    device->setPort(9000);
    device->setUser(std::string("admin"));
    device->setPassword(std::string("1234"));
    device->setNumChannel(16);
    // The stored device is what the search page lists.
    store.addDevice(device);

    PlaybackViewController page(nullptr, &store);
    WQVodViewController *search = page.searchViewController();
    search->setSearchWait(0);
    // Each search gets a new fake parser that returns the eight recordings below.
    search->setParserFactory([] {
        auto *parser = new wqtest::FakeParser;
        // The widest texts the table can hold: every kind, two-digit
        // channels, a large size, a recording across midnight.
        for (int type = 1; type <= 8; ++type) {
            _VideoFileInfo f{};
            // A recording from 23:58:08 to 00:02:48, whose end clock time is earlier than its
            // start.
            f.StartTime = Time(23, 58, 8);
            f.EndTime = Time(0, 2, 48);
            f.Channel = 15;
            f.nFileType = type;
            // 2047 << 20 is 2,146,435,072 bytes, 2047 MiB, which still fits in a signed 32-bit
            // int.
            f.nFileSize = 2047u << 20;
            parser->QueueVideoFile(f, "/rec.h264");
        }
        // The cast gives the lambda the interface pointer as its return type.
        return static_cast<IUSParser *>(parser);
    });
    Show(&page);
    page.findChild<QPushButton *>("_searchButton")->click();
    // The table must hold all eight rows before widths are measured.
    ASSERT_TRUE(Wait([&] { return !search->isSearching() && search->numberOfRowsInTableView() == 8; }));
    apptest::ProcessEvents(10);
    Shoot(&page, "playback-search.png");

    ExpectTableFits(search->tableView());
    ExpectNothingClipped(&page);
    // The time pickers show the day searched, whatever the time zone.
    for (const char *picker : {"_startTimeDataPicker", "_endTimeDataPicker"})
        EXPECT_EQ(page.findChild<QDateTimeEdit *>(picker)->date(),
                  page.findChild<QDateEdit *>("_dayDatePicker")->date());
    // The pickers span the whole searched day, from 00:00:00 to 23:59:59.
    EXPECT_EQ(page.findChild<QDateTimeEdit *>("_startTimeDataPicker")->time(), QTime(0, 0, 0));
    EXPECT_EQ(page.findChild<QDateTimeEdit *>("_endTimeDataPicker")->time(), QTime(23, 59, 59));
}

TEST_F(PageFit, LocalRecordingPage) {
    LocalRecordViewController page;
    QTableWidget *table = page.fileViewController()->recResultTableView();
    // Gives ExpectTableFits a name for its failure trace.
    table->setObjectName("recResultTableView");
    // The longest file name, time and size the page would list.
    const char *rows[][3] = {{"16-2013-05-07-23-50-00.mp4", "23:50:00", "1023.99 MB"},
                             {"01-2013-05-07-08-00-05-2.mp4", "08:00:05", "12.50 KB"}};
    table->setRowCount(2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) table->setItem(r, c, new QTableWidgetItem(rows[r][c]));
    Show(&page);
    Shoot(&page, "local-recordings.png");
    ExpectTableFits(table);
    ExpectNothingClipped(&page);
}

TEST_F(PageFit, ConfigurationPageInEachPasswordState) {
    wqtest::TempDir dir;
    UserManager lock(dir.path + "/user.data");
    LocalConfigViewController page(nullptr, &lock);
    Show(&page);
    // The cases run in order on one page, and each starts from the state the previous one left, so
    // reordering them changes what each screenshot shows.
    struct Case {
        const char *file;
        std::function<void()> step;
    } cases[] = {
        {"config.png", [] {}},
        {"config-first-password.png",
         [&] {
             page.pwdProtectButton()->setChecked(true);
             page.onModifyLoginUserCheck();
         }},
        {"config-change-password.png",
         [&] {
             page.newPwdTextField()->setText("x");
             page.newConfirmPwdTextField()->setText("x");
             page.onAddLoginUserPwd();
             page.onClickModifyPwd();
         }},
        {"config-refused-minutes.png",
         [&] {
             // Clearing first makes the field hold exactly "99999" instead of appending to its old
             // text.
             page.maxRecordTextField()->clear();
             page.maxRecordTextField()->insert("99999");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        c.step();
        apptest::ProcessEvents(10);
        Shoot(&page, c.file);
        ExpectNothingClipped(&page);
    }
}

TEST_F(PageFit, FullScreenCoversTheScreenWithoutAWindowManager) {
    QWidget window;
    window.resize(1639, 1015);
    // The grid fills the window as a child before it is made full screen.
    auto *grid = new DisplayManager(QRect(0, 0, 1639, 1015), &window);
    window.show();
    ASSERT_TRUE(Wait([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    // With no window manager to size the grid, the grid must set the primary screen's geometry
    // itself.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    grid->fullScreen(true);
    // Full screen is reached only once the grid is its own top-level window, visible, with exactly
    // the screen's geometry.
    ASSERT_TRUE(Wait([&] { return grid->isWindow() && grid->geometry() == screen && grid->isVisible(); }))
        << grid->width() << "x" << grid->height();
    apptest::ProcessEvents(10);
    Shoot(grid, "full-screen.png");
    // Every tile lies on the screen.
    for (int position = 0; position < 16; ++position) {
        const QRect tile = grid->widgetRect(grid->displayArea(position));
        // Positions whose rect is empty are skipped; every other tile must lie inside the grid.
        if (tile.isEmpty()) continue;
        EXPECT_TRUE(grid->rect().contains(tile)) << position;
    }
    // Leaves full screen before window goes out of scope.
    grid->fullScreen(false);
}
