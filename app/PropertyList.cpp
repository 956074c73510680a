/*
 * Reads and writes XML property lists and their files. parse requires a plist root holding exactly
 * one value and hands that value to ReadValue, which recurses through arrays and dicts down to a
 * fixed depth. serialize puts the XML and DOCTYPE header around the output of Write, which emits
 * each value on its own tab-indented line. readFile loads the whole file into memory before
 * parsing it, and writeFileAtomically writes a temporary file beside the target, flushes it and
 * renames it over the target. Each failure path gives its reason through the optional error
 * string, using Fail.
 */
#include "PropertyList.h"

#include <QByteArray>
#include <QXmlStreamReader>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stores the reason only when the caller passed an error string, and always returns false, so a
// failure path can be a single return expression.
bool Fail(std::string *error, const std::string &why) {
    if (error) *error = why;
    return false;
}

// Reads the element the reader stands on (a start element) into out.
bool ReadValue(QXmlStreamReader &xml, PlistValue &out, int depth, std::string *error) {
    // The limit stops the recursion, so a deeply nested document fails with a reason instead of
    // using up the stack; the root value is depth 0.
    if (depth > 64) return Fail(error, "nesting too deep");
    const QString tag = xml.name().toString();
    // The text of data and date is not decoded. It is kept as a plain string, so serialize writes
    // these values back as <string>.
    if (tag == "string" || tag == "data" || tag == "date") {
        out = PlistValue(xml.readElementText().toStdString());
        // True when the text was read cleanly; only a reader error reaches Fail.
        return !xml.hasError() || Fail(error, "bad text element");
    }
    if (tag == "integer") {
        QString t = xml.readElementText().trimmed();
        bool ok = false;
        qlonglong n = t.toLongLong(&ok);
        if (!ok) {
            // The value is first parsed as decimal, then as hexadecimal after a 0x or 0X prefix,
            // so "0x1F" gives 31. Any other text, including an empty element, fails.
            if (t.startsWith("0x") || t.startsWith("0X")) n = t.mid(2).toLongLong(&ok, 16);
            if (!ok) return Fail(error, "bad integer");
        }
        out = PlistValue(static_cast<int64_t>(n));
        return true;
    }
    if (tag == "real") {
        bool ok = false;
        double d = xml.readElementText().trimmed().toDouble(&ok);
        if (!ok) return Fail(error, "bad real");
        out = PlistValue(d);
        return true;
    }
    if (tag == "true" || tag == "false") {
        out = PlistValue(tag == "true");
        // The reader moves past the end tag here, so the caller's next readNextStartElement starts
        // from the following element.
        xml.skipCurrentElement();
        return true;
    }
    if (tag == "array") {
        PlistArray items;
        // Returns false at the array's end tag, so children are read in document order. A reader
        // error also ends the loop, and hasError then reports it.
        while (xml.readNextStartElement()) {
            PlistValue v;
            if (!ReadValue(xml, v, depth + 1, error)) return false;
            items.push_back(std::move(v));
        }
        if (xml.hasError()) return Fail(error, xml.errorString().toStdString());
        out = PlistValue(std::move(items));
        return true;
    }
    if (tag == "dict") {
        PlistDict dict;
        while (xml.readNextStartElement()) {
            // Each entry must be a <key> followed directly by a value element. A repeated key
            // keeps its last value, because dict[key] overwrites it.
            if (xml.name() != QLatin1String("key")) return Fail(error, "dict entry without key");
            std::string key = xml.readElementText().toStdString();
            if (!xml.readNextStartElement()) return Fail(error, "key without value");
            PlistValue v;
            if (!ReadValue(xml, v, depth + 1, error)) return false;
            dict[key] = std::move(v);
        }
        if (xml.hasError()) return Fail(error, xml.errorString().toStdString());
        out = PlistValue(std::move(dict));
        return true;
    }
    return Fail(error, "unknown element " + tag.toStdString());
}

// Escapes only &, < and >. Quotes are left as they are, because the text goes into element content
// and never into attributes.
std::string Escape(const std::string &s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        default:
            // Control characters other than tab and line ends cannot appear in
            // XML 1.0 at all; they are left out.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
            r += c;
        }
    }
    return r;
}

// Dict entries come out in std::map order, sorted bytewise by key, whatever order they were parsed
// in.
void Write(const PlistValue &v, std::string &out, int indent) {
    std::string pad(static_cast<size_t>(indent), '\t');
    if (auto s = std::get_if<std::string>(&v.value)) {
        out += pad + "<string>" + Escape(*s) + "</string>\n";
    } else if (auto n = std::get_if<int64_t>(&v.value)) {
        out += pad + "<integer>" + std::to_string(*n) + "</integer>\n";
    } else if (auto b = std::get_if<bool>(&v.value)) {
        out += pad + (*b ? "<true/>\n" : "<false/>\n");
    } else if (auto d = std::get_if<double>(&v.value)) {
        char buf[64];
        // %.17g keeps enough digits for the double to read back as the same value; 0.1 is written
        // as 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        out += pad + "<real>" + buf + "</real>\n";
    } else if (auto a = std::get_if<PlistArray>(&v.value)) {
        // Empty containers are written as self-closing tags, and ReadValue reads them back as
        // empty because readNextStartElement stops at once.
        if (a->empty()) {
            out += pad + "<array/>\n";
            return;
        }
        out += pad + "<array>\n";
        for (auto &item : *a) Write(item, out, indent + 1);
        out += pad + "</array>\n";
    } else if (auto dict = std::get_if<PlistDict>(&v.value)) {
        if (dict->empty()) {
            out += pad + "<dict/>\n";
            return;
        }
        out += pad + "<dict>\n";
        for (auto &kv : *dict) {
            out += pad + "\t<key>" + Escape(kv.first) + "</key>\n";
            Write(kv.second, out, indent + 1);
        }
        out += pad + "</dict>\n";
    }
}

}  // namespace

namespace PropertyList {

bool parse(const std::string &text, PlistValue &out, std::string *error) {
    QXmlStreamReader xml(QByteArray::fromStdString(text));
    if (!xml.readNextStartElement()) return Fail(error, "no root element");
    if (xml.name() != QLatin1String("plist")) return Fail(error, "root element is not plist");
    // An empty <plist/> fails here, so a successful parse always yields exactly one value.
    if (!xml.readNextStartElement()) return Fail(error, "empty plist");
    PlistValue v;
    if (!ReadValue(xml, v, 0, error)) return false;
    // Nothing but the closing tag may follow the one value.
    if (xml.readNextStartElement()) return Fail(error, "more than one value in plist");
    while (!xml.atEnd()) xml.readNext();
    if (xml.hasError()) return Fail(error, xml.errorString().toStdString());
    // out is assigned only on success, so after a failed parse the caller's value is left as it
    // was.
    out = std::move(v);
    return true;
}

std::string serialize(const PlistValue &root) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    Write(root, out, 0);
    out += "</plist>\n";
    return out;
}

ReadResult readFile(const std::string &path, PlistValue &out, std::string *error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is reported as Missing without setting error, so callers can tell it
        // apart from any other open failure, which is Unreadable.
        if (errno == ENOENT) return ReadResult::Missing;
        if (error) *error = std::strerror(errno);
        return ReadResult::Unreadable;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = std::strerror(errno);
            ::close(fd);
            return ReadResult::Unreadable;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // A file larger than 64 MiB (64 << 20 bytes) stops the read and counts as Unparsable, not
        // Unreadable.
        if (data.size() > (64u << 20)) {
            ::close(fd);
            if (error) *error = "file too large";
            return ReadResult::Unparsable;
        }
    }
    ::close(fd);
    return parse(data, out, error) ? ReadResult::Ok : ReadResult::Unparsable;
}

bool writeFileAtomically(const std::string &path, const std::string &contents, std::string *error) {
    // mkstemp replaces the six X's in the buffer with a unique name in the target's own folder, so
    // the later rename stays on one file system.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());  // mode 0600
    if (fd < 0) return Fail(error, std::string("cannot create temporary file: ") + std::strerror(errno));
    ::fchmod(fd, 0600);
    size_t done = 0;
    // write may take fewer bytes than asked for, so the loop carries on from done. Any error other
    // than EINTR removes the temporary file and leaves the target untouched.
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(name.data());
            return Fail(error, "write failed: " + why);
        }
        done += static_cast<size_t>(n);
    }
    int synced = ::fsync(fd);
    // errno is saved at once because close may overwrite it. The reason reported is fsync's when
    // fsync failed, otherwise close's.
    int syncErr = errno;
    int closed = ::close(fd);
    if (synced != 0 || closed != 0) {
        std::string why = std::strerror(synced != 0 ? syncErr : errno);
        ::unlink(name.data());
        return Fail(error, "flush failed: " + why);
    }
    // rename swaps the target in one step, so a reader of path sees either the old file or the new
    // one, never a partial write.
    if (::rename(name.data(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(name.data());
        return Fail(error, "rename failed: " + why);
    }
    // Make the rename itself durable, so a crash right after a save cannot
    // bring the old list back.
    size_t slash = path.rfind('/');
    // The folder comes from the path: "a.plist" gives ".", "/a.plist" gives "/", "/home/u/a.plist"
    // gives "/home/u". If the folder cannot be opened, the save still succeeds.
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

}  // namespace PropertyList
