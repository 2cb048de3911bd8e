#pragma once

#include <QDialog>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

// The New Folder and Rename alerts: a message, a name field and a confirming button. The owner
// binds the field to the model's name draft; the dialog only reports what the user does.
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
    // Asked with the typed name when the user confirms; a problem is shown in the dialog, which
    // stays open with the name as typed.
    void setCheck(std::function<std::optional<QString>(const QString &name)> check);
    QLineEdit *field() const { return m_field; }
    QPushButton *confirmButton() const { return m_confirm; }
    QLabel *problemLabel() const { return m_problem; }

signals:
    void draftEdited(const QString &text);
    void confirmed();
    void cancelled();

protected:
    void reject() override;
    void showEvent(QShowEvent *event) override;

private:
    void confirm();
    void showProblem(const std::optional<QString> &problem);

    std::function<std::optional<QString>(const QString &)> m_check;
    QLabel *m_message;
    QLabel *m_problem;
    QLineEdit *m_field;
    QPushButton *m_confirm;
};

} // namespace ui
