#pragma once

#include <QFileDialog>

class QPushButton;

namespace ui {

// Qt's own file dialog set up to pick any number of files and folders together: its views select
// several rows, and it answers with the items the user named, by click or by a path typed into its
// field (a full path may point into any other folder). Its accept button stays enabled for files,
// which Qt's folder mode would grey out.
class FilesAndFoldersDialog : public QFileDialog
{
    Q_OBJECT

public:
    FilesAndFoldersDialog(QWidget *parent, const QString &prompt);

    // The absolute paths the dialog answers with now: the names typed in its field when each one
    // exists, else the selected rows; empty when there is nothing to choose.
    QStringList picked() const;
    // The paths it was accepted with.
    const QStringList &chosen() const { return m_chosen; }
    QPushButton *acceptButton() const { return m_accept; }

protected:
    void accept() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QStringList typedPaths() const;
    QStringList selectedPaths() const;
    void updateAccept();
    void sizeToColumns();

    QPushButton *m_accept;
    bool m_settingAccept = false;
    QStringList m_chosen;
};

} // namespace ui
