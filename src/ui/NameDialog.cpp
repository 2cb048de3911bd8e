#include "NameDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

NameDialog::NameDialog(const QString &title, const QString &placeholder, const QString &confirm,
                       QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(this);
    auto *heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    m_message = new QLabel;
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    layout->addWidget(m_message);
    m_field = new QLineEdit;
    m_field->setPlaceholderText(placeholder);
    m_field->setMinimumWidth(260);
    layout->addWidget(m_field);
    m_problem = new QLabel;
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setWordWrap(true);
    QPalette palette = m_problem->palette();
    palette.setColor(QPalette::WindowText, QColor(0xc0, 0x1c, 0x28));
    m_problem->setPalette(palette);
    m_problem->hide();
    layout->addWidget(m_problem);
    auto *buttons = new QDialogButtonBox;
    m_confirm = buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
    m_confirm->setDefault(true);
    auto *cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setAutoDefault(false);
    layout->addWidget(buttons);
    connect(m_field, &QLineEdit::textEdited, this, &NameDialog::draftEdited);
    connect(m_field, &QLineEdit::textEdited, this, [this] { showProblem(std::nullopt); });
    connect(m_field, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_confirm->setEnabled(!text.trimmed().isEmpty()); });
    connect(m_confirm, &QPushButton::clicked, this, &NameDialog::confirm);
    connect(cancel, &QPushButton::clicked, this, &NameDialog::cancelled);
}

void NameDialog::setCheck(std::function<std::optional<QString>(const QString &)> check)
{
    m_check = std::move(check);
}

void NameDialog::confirm()
{
    if (m_check) {
        if (const std::optional<QString> problem = m_check(m_field->text())) {
            showProblem(problem);
            m_field->setFocus();
            return;
        }
    }
    emit confirmed();
}

void NameDialog::showProblem(const std::optional<QString> &problem)
{
    m_problem->setText(problem.value_or(QString()));
    m_problem->setVisible(problem.has_value());
    if (isVisible())
        adjustSize();
}

void NameDialog::showEvent(QShowEvent *event)
{
    // Every opening starts without the last one's problem.
    showProblem(std::nullopt);
    QDialog::showEvent(event);
}

void NameDialog::setMessage(const QString &text)
{
    m_message->setText(text);
}

void NameDialog::setDraft(const QString &text)
{
    if (m_field->text() != text)
        m_field->setText(text);
}

void NameDialog::selectBaseName()
{
    const QString text = m_field->text();
    const int dot = text.lastIndexOf(QLatin1Char('.'));
    m_field->setFocus();
    m_field->setSelection(0, dot > 0 ? dot : text.size());
}

void NameDialog::reject()
{
    // Escape and the window's close button cancel; the owner closes the dialog when the model
    // says the alert is over.
    emit cancelled();
}

} // namespace ui
