<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Quorvandel</name>
    <message>
        <source>Unknown used storage</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>Belegter Speicher unbekannt</translation>
    </message>
    <message>
        <source>%ld%% of %ldGB used</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>%ld %% von %ld GB belegt</translation>
    </message>
    <message>
        <source>1 minute left</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>noch 1 Minute</translation>
    </message>
    <message>
        <source>%d minutes left</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>noch %d Minuten</translation>
    </message>
    <message>
        <source>%d hour left</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>noch %d Stunde</translation>
    </message>
    <message>
        <source>%d hours left</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>noch %d Stunden</translation>
    </message>
    <message>
        <source>-%@</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>-%@</translation>
    </message>
    <message>
        <source>%ldd</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>%ld T.</translation>
    </message>
    <message>
        <source>%ldh</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>%ld Std.</translation>
    </message>
    <message>
        <source>%ldm</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>%ld Min.</translation>
    </message>
    <message>
        <source>Tomorrow</source>
        <extracomment>helpers/StatusTexts.cpp</extracomment>
        <translation>Morgen</translation>
    </message>
    <message>
        <source>%02ld:%02ld</source>
        <extracomment>helpers/StringAdditions.cpp</extracomment>
        <translation>%02ld:%02ld</translation>
    </message>
    <message>
        <source>%02ld:%02ld:%02ld</source>
        <extracomment>helpers/StringAdditions.cpp</extracomment>
        <translation>%02ld:%02ld:%02ld</translation>
    </message>
    <message>
        <source>%@ %@</source>
        <extracomment>helpers/StringAdditions.cpp</extracomment>
        <translation>%@ %@</translation>
    </message>
    <message>
        <source>remaining</source>
        <extracomment>helpers/StringAdditions.cpp</extracomment>
        <translation>verbleibend</translation>
    </message>
    <message>
        <source>Uploading Files - %@</source>
        <extracomment>statusmenu/MenuRules.cpp</extracomment>
        <translation>Dateien werden hochgeladen – %@</translation>
    </message>
    <message>
        <source>No Active Uploads</source>
        <extracomment>statusmenu/MenuRules.cpp</extracomment>
        <translation>Keine aktiven Uploads</translation>
    </message>
    <message>
        <source>Help Center</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Hilfe-Center</translation>
    </message>
    <message>
        <source>Quit Quorvandel</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Quorvandel beenden</translation>
    </message>
    <message>
        <source>Meeting Tools:</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Meeting-Werkzeuge:</translation>
    </message>
    <message>
        <source>Action Item</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Aufgabe</translation>
    </message>
    <message>
        <source>Screen Comment</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Bildschirmkommentar</translation>
    </message>
    <message>
        <source>Notepad</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Notizblock</translation>
    </message>
    <message>
        <source>Next Agenda Point:</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Nächster Tagesordnungspunkt:</translation>
    </message>
    <message>
        <source>Notifications</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Benachrichtigungen</translation>
    </message>
    <message>
        <source>End Meeting</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Meeting beenden</translation>
    </message>
    <message>
        <source>Open</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Öffnen</translation>
    </message>
    <message>
        <source>Start</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Starten</translation>
    </message>
    <message>
        <source>Create New Meeting</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Neues Meeting erstellen</translation>
    </message>
    <message>
        <source>No upcoming meetings</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Keine anstehenden Meetings</translation>
    </message>
    <message>
        <source>No More Agenda Points</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Keine weiteren Tagesordnungspunkte</translation>
    </message>
    <message>
        <source>Are you sure you want to stop the meeting?</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Möchten Sie das Meeting wirklich beenden?</translation>
    </message>
    <message>
        <source>Yes</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Ja</translation>
    </message>
    <message>
        <source>Cancel</source>
        <extracomment>statusmenu/StatusMenu.cpp</extracomment>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>The upload was stopped.</source>
        <extracomment>upload/storage/S3Errors.cpp</extracomment>
        <translation>Der Upload wurde angehalten.</translation>
    </message>
    <message>
        <source>Request failed: %@ (%ld)</source>
        <extracomment>upload/storage/S3Errors.cpp</extracomment>
        <translation>Anfrage fehlgeschlagen: %@ (%ld)</translation>
    </message>
    <message>
        <source>The user ID cannot be used: %@.</source>
        <extracomment>upload/Identifiers.cpp</extracomment>
        <translation>Die Benutzer-ID ist nicht verwendbar: %@.</translation>
    </message>
    <message>
        <source>The meeting ID cannot be used: %@.</source>
        <extracomment>upload/Identifiers.cpp</extracomment>
        <translation>Die Meeting-ID ist nicht verwendbar: %@.</translation>
    </message>
    <message>
        <source>The file to upload could not be found.</source>
        <extracomment>upload/UploadPlanner.cpp</extracomment>
        <translation>Die hochzuladende Datei wurde nicht gefunden.</translation>
    </message>
    <message>
        <source>The item is neither a file, a screen note nor a logo.</source>
        <extracomment>upload/UploadPlanner.cpp</extracomment>
        <translation>Das Element ist weder eine Datei noch eine Bildschirmnotiz noch ein Logo.</translation>
    </message>
    <message>
        <source>The storage service did not give an id for the multipart upload</source>
        <extracomment>upload/storage/MultipartUpload.cpp</extracomment>
        <translation>Der Speicherdienst hat keine Kennung für den mehrteiligen Upload geliefert</translation>
    </message>
    <message>
        <source>The storage service did not list the multipart uploads in progress</source>
        <extracomment>upload/storage/UploadListing.cpp</extracomment>
        <translation>Der Speicherdienst hat die laufenden mehrteiligen Uploads nicht aufgelistet</translation>
    </message>
    <message>
        <source>The storage service did not give the size of the object</source>
        <extracomment>upload/storage/S3Client.cpp</extracomment>
        <translation>Der Speicherdienst hat die Größe des Objekts nicht angegeben</translation>
    </message>
    <message>
        <source>The storage service did not list the parts of the multipart upload</source>
        <extracomment>upload/storage/MultipartUploadResume.cpp</extracomment>
        <translation>Der Speicherdienst hat die Teile des mehrteiligen Uploads nicht aufgelistet</translation>
    </message>
    <message>
        <source>The storage service gave no ETag for part %d</source>
        <extracomment>upload/storage/MultipartUploadParts.cpp</extracomment>
        <translation>Der Speicherdienst hat für Teil %d kein ETag geliefert</translation>
    </message>
    <message>
        <source>Request failed: %@ (%@)</source>
        <extracomment>upload/storage/MultipartUploadCompletion.cpp</extracomment>
        <translation>Anfrage fehlgeschlagen: %@ (%@)</translation>
    </message>
    <message>
        <source>Quorvandel is running, but this desktop shows no tray icons. On GNOME, install and enable the AppIndicator extension (gnome-shell-extension-appindicator), then log in again.</source>
        <extracomment>statusmenu/TrayAvailability.cpp</extracomment>
        <translation>Quorvandel läuft, aber diese Arbeitsumgebung zeigt keine Tray-Symbole. Unter GNOME die Erweiterung AppIndicator (gnome-shell-extension-appindicator) installieren und aktivieren, dann neu anmelden.</translation>
    </message>
    <message>
        <source>No tray for Quorvandel</source>
        <extracomment>statusmenu/TrayAvailability.cpp</extracomment>
        <translation>Kein Tray für Quorvandel</translation>
    </message>
</context>
</TS>
