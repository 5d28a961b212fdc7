#pragma once

#include <QString>
#include <QVariantMap>

// The files planning writes for pictures it has only in memory (thumbnails
// of files, screen notes and their thumbnails, logos). They live apart from
// everything else in the user's temporary folder:
//
//     $TMPDIR/quorvandel-$UID/uploads/<run>/<entry>/<file>
//
// one <run> folder per Agent process, locked while it runs, and one <entry>
// folder per plan entry, which the entry names (plan::temporaryFolder, in
// the entry and in its uploadInfo) and which goes when the entry has ended.
// What a process left (killed with entries in flight, or ended) goes at the
// next start. Main thread only.
namespace qv::upload {

// $TMPDIR/quorvandel-$UID/uploads, which only upload planning uses; empty
// when the temporary folder cannot be used safely.
QString temporariesArea();

// A new folder for one plan entry's files, in this process's own folder;
// empty when none can be made (nothing is then written anywhere else).
QString newEntryFolder();

// Removes the files of a plan entry (or of its uploadInfo, which names the
// same folder) with their folder: only a folder that newEntryFolder() made
// in this process's own folder, never anything else.
void removeTemporaries(const QVariantMap& planEntry);

// Removes what earlier runs' planning left in the temporary folder: the
// folders of processes that no longer run, with what they hold, and the
// files and thumbnail folders that versions before this layout wrote
// straight into the temporary folder. Nothing else there is touched, no
// link is followed, and the removal is bounded: names beyond its count go at
// a later start, and what lies deeper than planning makes stays. For the
// start-up, before any job is made.
void removeStaleTemporaries();

} // namespace qv::upload
