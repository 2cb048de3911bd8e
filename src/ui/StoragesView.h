#pragma once

#include "device/StorageInfo.h"

#include <QScrollArea>

namespace model {
class AppModel;
}

namespace ui {

// The phone's top level: one card per storage, as many columns as fit; a card opens its root.
class StoragesView : public QScrollArea
{
    Q_OBJECT

public:
    explicit StoragesView(model::AppModel &model, QWidget *parent = nullptr);

    // The caption of a storage whose capacity is unknown.
    static QString unknownCapacityCaption(const device::StorageInfo &storage);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void layoutCards();

    model::AppModel &m_model;
    QList<QWidget *> m_cards;
};

} // namespace ui
