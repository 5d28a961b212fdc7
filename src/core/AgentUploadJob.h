#pragma once

#include <QString>

// An upload job as the Agent's job list holds it. The upload subsystem's job
// class implements it; the list owns each job from its hand-over until it is
// taken out (completed or cancelled).
namespace qv {

class AgentUploadJob
{
public:
    virtual ~AgentUploadJob() = default;
    // The meeting the job uploads for; it names the job towards the main app.
    virtual QString meetingID() const = 0;
};

} // namespace qv
