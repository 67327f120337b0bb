// Window timers, message boxes and the open-file dialog on Qt.
#include "platform/Hosts.h"

#include "platform/Dialog.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

class CQtTimerHost : public ITimerHost {
public:
    void Set(UINT_PTR id, UINT ms, std::function<void(UINT_PTR)> onFire) override {
        auto& slot = m_timers[id];
        if (!slot) {
            slot = std::make_unique<STimer>();
            // Coarse timers may fire a 500 ms timer up to 25 ms early.
            slot->timer.setTimerType(Qt::PreciseTimer);
            STimer* t = slot.get();
            QObject::connect(&t->timer, &QTimer::timeout, [t, id] {
                // Copy: the handler may set or kill this very timer.
                auto fire = t->onFire;
                if (fire)
                    fire(id);
            });
        }
        slot->onFire = std::move(onFire);
        slot->timer.start(static_cast<int>(ms));
    }

    void Kill(UINT_PTR id) override {
        auto it = m_timers.find(id);
        if (it != m_timers.end())
            it->second->timer.stop();
    }

private:
    struct STimer {
        QTimer timer;
        std::function<void(UINT_PTR)> onFire;
    };
    // Stopped timers are kept: one may be killed from inside its own timeout.
    std::map<UINT_PTR, std::unique_ptr<STimer>> m_timers;
};

class CQtMessageBoxHost : public IMessageBoxHost {
public:
    int Show(CDialog* owner, const QString& text, const QString& caption, UINT type) override {
        return ShowDetailed(owner, text, QString(), caption, type);
    }

    int ShowDetailed(CDialog* owner, const QString& text, const QString& detail,
                     const QString& caption, UINT type) override {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        switch (type & 0xF0) {
        case 0x10:
            icon = QMessageBox::Critical;
            break;
        case 0x20:
            icon = QMessageBox::Question;
            break;
        case 0x30:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONINFORMATION:
            icon = QMessageBox::Information;
            break;
        default:
            break;
        }
        const bool bCancel = (type & 0x0F) == 1; // MB_OKCANCEL
        QMessageBox box(icon, caption, text,
                        bCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                        owner ? owner->Window() : nullptr);
        if (!detail.isEmpty())
            box.setInformativeText(detail);
        box.setWindowModality(Qt::ApplicationModal);
        return box.exec() == QMessageBox::Cancel ? IDCANCEL : IDOK;
    }
};

class CQtFileDialogHost : public IFileDialogHost {
public:
    std::optional<QString> GetOpenFileName(CDialog* owner, const QString& filter,
                                           const QString& defaultExt) override {
        QFileDialog dlg(owner ? owner->Window() : nullptr);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(QFileDialog::ExistingFile);
        const std::vector<QString> filters = QtNameFilters(filter);
        if (!filters.empty())
            dlg.setNameFilters(QStringList(filters.begin(), filters.end()));
        dlg.setDefaultSuffix(defaultExt);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
            return std::nullopt;
        return dlg.selectedFiles().first();
    }
};

} // namespace

std::shared_ptr<ITimerHost> MakeQtTimerHost() {
    return std::make_shared<CQtTimerHost>();
}

std::shared_ptr<IMessageBoxHost> MakeQtMessageBoxHost() {
    return std::make_shared<CQtMessageBoxHost>();
}

std::shared_ptr<IFileDialogHost> MakeQtFileDialogHost() {
    return std::make_shared<CQtFileDialogHost>();
}

std::vector<QString> QtNameFilters(const QString& filter) {
    std::vector<QString> out;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString name = parts[i];
        QString patterns = parts[i + 1];
        if (name.isEmpty() && patterns.isEmpty())
            break; // the closing "||"
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        out.push_back(name + QStringLiteral(" (") + patterns.simplified() + QLatin1Char(')'));
    }
    return out;
}
