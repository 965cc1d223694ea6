#include "cmplugin/LoftwiseCM.h"

#include "cmplugin/LaunchURL.h"
#include "cmplugin/LocalizedStrings.h"
#include "cmplugin/MenuItems.h"
#include "cmplugin/PluginLog.h"
#include "cmplugin/PluginTransfers.h"
#include "cmplugin/Preferences.h"
#include "cmplugin/UScripting.h"
#include "cmplugin/Utils.h"
#include "engine/ZipArchive.h"
#include "platform/Bundle.h"
#include "platform/LaunchServices.h"
#include "platform/SystemLog.h"
#include "platform/TextEncoding.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// B2893230-A5F2-16D8-AF17-560393C25B84
CFUUIDRef FactoryUUID() {
    return CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xB2, 0x89, 0x32, 0x30, 0xA5, 0xF2,
                                          0x16, 0xD8, 0xAF, 0x17, 0x56, 0x03, 0x93, 0xC2, 0x5B,
                                          0x84);
}

ContextualMenuInterfaceStruct testInterfaceFtbl = {
    nullptr,
    LoftwiseCMQueryInterface,
    LoftwiseCMAddRef,
    LoftwiseCMRelease,
    LoftwiseCMExamineContext,
    LoftwiseCMHandleSelection,
    LoftwiseCMPostMenuCleanup,
};

// Shows the plug-in's pane in the settings host.
const char script[] = "tell application \"System Preferences\" \r activate \r set current pane "
                      "to pane \"com.brisk-alder.LoftwiseCM\" \r end tell";

// The interface asked for, as 16 bytes by value, against a known one.
bool IsInterface(const REFIID& iid, CFUUIDRef known) {
    const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(known);
    return std::memcmp(&iid, &bytes, sizeof bytes) == 0;
}

const char kHyphenLine[] = "-----------------------------";

void LogNumbered(const char* format, long value) {
    char line[256];
    std::snprintf(line, sizeof line, format, int(value));
    LogEntry(line, true);
}

// The help page on the maker's web site, when the bundle names one.
void OpenHelp() {
    const CFBundleRef bundle =
        CFBundleGetBundleWithIdentifier(QString::fromLatin1(kLoftwiseCMIdentifier));
    const std::optional<QString> site = plat::MakerWebSite(bundle);
    if (!site) return;
    const QString page = *site + QStringLiteral("/Loftwise/Loftwise.html");
    std::vector<char> text(std::size_t(page.size()) + 1, '\0');
    if (CFStringGetCString(page, text.data(), text.size(), kCFStringEncodingMacRoman))
        LaunchURL(text.data());
}

// An item command: the chosen entry's URL decides what happens.
void HandleItemCommand(const AEDesc* context, SInt32 commandID) {
    MenuItemInfo info;
    if (!GetMenuItemInfo(commandID, gMenuItemInfoArray.get(), &info) || !info.url) return;
    const QString& urlString = *info.url;
    // Terminated text cannot carry a NUL: such a URL would be cut short.
    if (urlString.contains(QChar(0))) return;
    // Any script: "ftp://anna:hasło@host/Zdjęcia" goes out as UTF-8.
    const QUrl url(urlString, QUrl::TolerantMode);
    if (!url.isValid() || url.isRelative()) return;
    const QByteArray text = url.toString(QUrl::FullyEncoded).toUtf8();
    const QString scheme = url.scheme();
    if (scheme.compare(QLatin1String("ftp"), Qt::CaseInsensitive) == 0) {
        HandleFTPCommand(url, context);
    } else if (scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) == 0 ||
               scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
        LaunchURL(text.constData());
    }
}

} // namespace

void* LoftwiseCMFactory(CFAllocatorRef, CFUUIDRef typeID) {
    if (!CFUUIDEqual(typeID, kContextualMenuTypeID)) return nullptr;
    auto* instance = new (std::nothrow) LoftwiseCMInstance;
    if (!instance) return nullptr;
    instance->interfaceTable = &testInterfaceFtbl;
    instance->factoryID = CFRetain(FactoryUUID());
    CFPlugInAddInstanceForFactory(instance->factoryID);
    StartLogging();
    instance->refCount = 1;
    return instance;
}

HRESULT LoftwiseCMQueryInterface(void* thisInstance, REFIID iid, LPVOID* ppv) {
    if (!IsInterface(iid, kContextualMenuInterfaceID) && !IsInterface(iid, IUnknownUUID)) {
        if (ppv) *ppv = nullptr;
        return HRESULT(0x80000004); // E_NOINTERFACE
    }
    auto* instance = static_cast<LoftwiseCMInstance*>(thisInstance);
    instance->interfaceTable->AddRef(instance);
    if (ppv) *ppv = instance;
    return S_OK;
}

ULONG LoftwiseCMAddRef(void* thisInstance) {
    auto* instance = static_cast<LoftwiseCMInstance*>(thisInstance);
    return ++instance->refCount;
}

ULONG LoftwiseCMRelease(void* thisInstance) {
    auto* instance = static_cast<LoftwiseCMInstance*>(thisInstance);
    if (--instance->refCount != 0) return instance->refCount;
    const CFUUIDRef factoryID = instance->factoryID;
    delete instance;
    if (factoryID) {
        CFPlugInRemoveInstanceForFactory(factoryID);
        CFRelease(factoryID);
    }
    StopLogging();
    return 0;
}

OSStatus LoftwiseCMExamineContext(void*, const AEDesc* inContext, AEDescList* outCommandPairs) {
    const bool showPreferences = ShowPreferences();
    const bool showHelp = ShowHelp();
    AEDescList submenu;
    if (AECreateList(nullptr, 0, false, &submenu) != noErr) return noErr;

    AddCommandToAEDescList(QString(), kMenuItemAttrSeparator, 0, outCommandPairs);
    BuildMenu(&submenu);
    AddCommandToAEDescList(QString(), kMenuItemAttrSeparator, 0, &submenu);
    AddCommandToAEDescList(LocalizedString("Console Log..."), 0, kConsoleLogCommand, &submenu);
    if (showPreferences)
        AddCommandToAEDescList(LocalizedString("Preferences..."), 0, kPreferencesCommand, &submenu);
    if (showHelp) AddCommandToAEDescList(LocalizedString("Help..."), 0, kHelpCommand, &submenu);

    // Only the first item decides: the submenu is offered on file-system items.
    if (inContext && AEGetDescDataSize(inContext) > 0) {
        AEDesc item;
        AEInitializeDesc(&item);
        OSErr err;
        if (inContext->descriptorType == typeAEList) {
            AEKeyword keyword;
            err = AEGetNthDesc(inContext, 1, typeFSRef, &keyword, &item);
        } else {
            err = AECoerceDesc(inContext, typeFSRef, &item);
        }
        FSRef ref;
        if (err == noErr && AEGetDescDataSize(&item) == Size(sizeof ref) &&
            AEGetDescData(&item, &ref, sizeof ref) == noErr)
            AddSubmenu(outCommandPairs, &submenu);
        AEDisposeDesc(&item);
    }
    AEDisposeDesc(&submenu);
    return noErr;
}

OSStatus LoftwiseCMHandleSelection(void*, AEDesc* inContext, SInt32 inCommandID) {
    switch (inCommandID) {
    case kPreferencesCommand:
        RunScript(script);
        break;
    case kHelpCommand:
        OpenHelp();
        break;
    case kConsoleLogCommand:
        OpenConsole(QStringLiteral("LoftwiseCM.log"));
        break;
    default:
        HandleItemCommand(inContext, inCommandID);
        break;
    }
    return noErr;
}

void LoftwiseCMPostMenuCleanup(void*) {}

void HandleFTPCommand(const QUrl& destination, const AEDesc* context) {
    if (!context || AEGetDescDataSize(context) <= 0) return;
    // A lone descriptor is a selection of one item.
    AEDescList items;
    AEInitializeDesc(&items);
    if (AECoerceDesc(context, typeAEList, &items) != noErr) return;
    long count = 0;
    if (AECountItems(&items, &count) != noErr) count = 0;

    const Destination where = ItemDestination(destination);
    std::optional<TransferOutcome> ender;
    LogEntry(kHyphenLine, true);
    LogNumbered("Uploading %d files.", count);
    for (long i = 1; i <= count; ++i) {
        LogNumbered("Processing file %d.", i);
        AEDesc item;
        AEInitializeDesc(&item);
        AEKeyword keyword;
        const OSErr err = AEGetNthDesc(&items, i, typeFSRef, &keyword, &item);
        if (err != noErr) {
            LogNumbered("An error occurred: %d.", err);
            continue;
        }
        FSRef ref;
        if (AEGetDescDataSize(&item) != Size(sizeof ref) ||
            AEGetDescData(&item, &ref, sizeof ref) != noErr) {
            AEDisposeDesc(&item);
            continue;
        }
        std::optional<TransferOutcome> outcome;
        if (ender) {
            // Every later file would meet it too: no new connection, the same word.
            outcome = ender;
        } else if (ItemIsContainer(&ref)) {
            LogEntry("Zipping folder...", true);
            FSRef archive;
            if (ZipArchive(&ref, &archive)) {
                outcome = UploadItem(&archive, where);
                DiscardArchive(&archive);
            }
        } else {
            outcome = UploadItem(&ref, where);
        }
        if (outcome && outcome->endsPass()) ender = outcome;
        // Only what the server confirmed counts as uploaded.
        if (outcome && outcome->sent())
            LogNumbered("Uploaded file %d.", i);
        else if (outcome)
            LogLine(plat::FillFormat(LocalizedString("File %d was not sent: %@"),
                                     {QString::number(i), outcome->Explanation()}));
        AEDisposeDesc(&item);
    }
    LogEntry(kHyphenLine, true);
    AEDisposeDesc(&items);
}

bool ItemIsContainer(const FSRef* item) {
    LSItemInfoRecord info;
    return LSCopyItemInfoForRef(item, kLSRequestBasicFlagsOnly, &info) == noErr &&
           (info.flags & kLSItemInfoIsContainer) != 0;
}
