// Messages of one logging category (tarvex.serial unless named), caught while an instance lives.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

// Qt takes a plain function as its handler, so the state is static and shared: a new instance
// clears the lines of the one before, and nested instances must end in reverse order.
class CSerialLog {
public:
    explicit CSerialLog(const char* category = "tarvex.serial") {
        std::lock_guard<std::mutex> lk(s_mutex);
        s_lines.clear();
        s_category = category;
        m_previous = qInstallMessageHandler(&Handler);
    }
    ~CSerialLog() { qInstallMessageHandler(m_previous); }
    CSerialLog(const CSerialLog&) = delete;
    CSerialLog& operator=(const CSerialLog&) = delete;
    // Returns a copy taken under the lock, since messages may arrive from other threads. It still
    // works after the instance has gone.
    static QStringList Lines() {
        std::lock_guard<std::mutex> lk(s_mutex);
        return s_lines;
    }

private:
    // Messages of other categories are dropped, not passed on to the previous handler.
    static void Handler(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
        if (ctx.category != nullptr && QByteArray(ctx.category) == s_category) {
            std::lock_guard<std::mutex> lk(s_mutex);
            s_lines << msg;
        }
    }
    QtMessageHandler m_previous = nullptr;
    static inline std::mutex s_mutex;
    static inline QStringList s_lines;
    static inline QByteArray s_category;
};
