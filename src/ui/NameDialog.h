#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

// The New Folder and Rename alerts: a message, a name field and a confirming button. The owner
// binds the field to the model's name draft; the dialog only reports what the user does and
// checks nothing: the model closes it and then judges the name.
class NameDialog : public QDialog
{
    Q_OBJECT

public:
    NameDialog(const QString &title, const QString &placeholder, const QString &confirm, QWidget *parent);

    void setMessage(const QString &text);
    // Writes the model's draft into the field only when it differs, keeping cursor and undo.
    void setDraft(const QString &text);
    // Selects the name up to its extension, as file managers do when renaming.
    void selectBaseName();
    QLineEdit *field() const { return m_field; }
    QPushButton *confirmButton() const { return m_confirm; }

signals:
    void draftEdited(const QString &text);
    void confirmed();
    void cancelled();

protected:
    void reject() override;

private:
    QLabel *m_message;
    QLineEdit *m_field;
    QPushButton *m_confirm;
};

} // namespace ui
