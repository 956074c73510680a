#pragma once
// The search form of the Record screen: a day, a device of the device list
// and "All" or one channel; Search lists that day's local recordings of the
// device (name, time, size); a double click or Preview plays the selected one
// ("StartLocalRecordNotification" with its WQLocalRecord).
#include <QWidget>
#include <memory>
#include <vector>

#include "NotificationCenter.h"
#include "WQLocalFolderEntity.h"

class NewDeviceManager;
class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableWidget;
class QThreadPool;
class WQTreeNode;

class RecSearchViewController : public QWidget {
    Q_OBJECT
public:
    // store: the device list (the application's when null).
    explicit RecSearchViewController(QWidget *parent = nullptr, NewDeviceManager *store = nullptr);
    ~RecSearchViewController() override;

    void _deviceDidChannge();
    void _userChangeDeviceSelected();
    // Walks the device's folder off the GUI thread; the table shows the
    // result when it arrives (searchFinished). A new search supersedes one
    // still running.
    void onSearch();
    bool searching() const { return _searchesRunning > 0; }
    void onPlayback();
    void _tableViewSelectionDidChange();

    // The table's texts of one record for a column id ("name", "time", "size").
    static QString objectValue(const WQLocalRecord &record, const QString &column);
    // Where the selected device's recordings are (empty without a device).
    std::string deviceFolder() const;

    const std::vector<WQLocalRecord> &recResultFiles() const { return _recResultFiles; }
    QTableWidget *recResultTableView() const { return _recResultTableView; }
    QDateEdit *searchDatePicker() const { return _searchDatePicker; }
    QComboBox *devicePopUpButton() const { return _devicePopUpButton; }
    QComboBox *channelPopUpButton() const { return _channelPopUpButton; }
    QPushButton *searchButton() const { return _searchButton; }
    QPushButton *previewButton() const { return _previewButton; }

signals:
    void searchFinished();

private:
    void awakeFromNib();
    NewDeviceManager &store() const;
    void reloadTable();

    QTableWidget *_recResultTableView = nullptr;
    QDateEdit *_searchDatePicker = nullptr;
    QComboBox *_devicePopUpButton = nullptr;
    QComboBox *_channelPopUpButton = nullptr;
    std::shared_ptr<WQTreeNode> _searchDeviceTreeNode;
    std::shared_ptr<WQTreeNode> _selectedTreeNode;
    std::vector<WQLocalRecord> _recResultFiles;
    QLabel *_dateLabel = nullptr;
    QLabel *_deviceLabel = nullptr;
    QLabel *_channelLabel = nullptr;
    QPushButton *_searchButton = nullptr;
    QPushButton *_previewButton = nullptr;
    NewDeviceManager *_store = nullptr;
    // One walk at a time; joined before the form goes.
    std::unique_ptr<QThreadPool> _searcher;
    int _searchGeneration = 0;
    int _searchesRunning = 0;
    WQObserverId _deviceObserver = 0;
};
