#pragma once

#include "AppLinkClient.h"
#include "HandOver.h"

#include <QElapsedTimer>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

// How upload follows the Agent's work on one meeting: its reports, the
// meeting's progress file and the progress bar on standard error.
namespace qv::agentctl {

// "42 s left", "3 min 20 s left", "2 h 5 min left".
QString timeLeftText(quint64 seconds);

// Follows the Agent's reports for one meeting and the progress bar.
class UploadWatcher final : public AppLinkHandler
{
public:
    UploadWatcher(std::vector<Item>& items, QString meetingID, bool quiet);

    void uploadSucceeded(const QVariantMap& report) override;
    void uploadFailed(const QVariantMap& report) override;
    void uploadCancelled(const QVariantMap& report) override;

    // The answer to the status request made once every item has ended.
    void agentStatus(const QVariantMap& status) override;
    void askedStatus() { m_askedStatus = true; }
    const std::optional<QVariantMap>& status() const { return m_status; }

    void endWhenDone();

    bool allEnded() const;
    bool cancelled() const { return m_cancelled; }
    // Thumbnails that failed and could be matched to no item.
    int unmatchedThumbnailFailures() const { return m_unmatchedThumbnailFailures; }
    // How long the reports may take once the progress file reads 100%.
    static constexpr qint64 kReportGraceMs = 5000;

    void pollProgressFile(const QString& folder, const QString& jobKey);

    // The Agent sends its reports to the newest connection only. When the
    // progress file says every byte went and the reports do not come, a newer
    // connection (another program, or agentctl again) has taken the link.
    void noteFileDone(bool done);
    bool reportsWentElsewhere() const { return m_reportsElsewhere; }

    void clearBar();
    void drawBar();

    void startClock() { m_lines.start(); }

private:
    bool isOurs(const QVariantMap& report) const;
    void noteProgress(const QVariantMap& record);
    Item* itemOfSuccess(const QVariantMap& report);
    // A failure names a local path: a file item's own, or a temporary file of
    // the Agent holding a screen note's or logo's bytes, or a thumbnail's: the
    // Agent's thumbnail of a picture file is NAME_thumb.png after the file's
    // name without its extension; a screen note's holds the bytes given.
    // `thumbnail` tells which: a thumbnail's failure ends no item (its main
    // part decides) but leaves it not fully stored.
    Item* itemOfFailure(const QString& path, bool* thumbnail);

    std::vector<Item>& m_items;
    QString m_meetingID;
    bool m_quiet;
    bool m_interactive;
    bool m_drawn = false;
    bool m_cancelled = false;
    int m_unmatchedThumbnailFailures = 0;
    bool m_reportsElsewhere = false;
    bool m_askedStatus = false;
    std::optional<QVariantMap> m_status;
    QElapsedTimer m_fileDone;
    float m_percent = 0.0F;
    quint64 m_timeLeft = 0;
    QElapsedTimer m_lines;
    QString m_lastLine;
};

} // namespace qv::agentctl
