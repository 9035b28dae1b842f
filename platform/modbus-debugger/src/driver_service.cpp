/*
 * Serves a table of Modbus properties on the bus and reads or writes them on a Modbus TCP device.
 * The constructor registers the bus members with the router, and run() joins the bus and serves
 * them until the loop ends. Handlers share the stored connection settings, the open libmodbus
 * context and the row list, and they answer with an error object as JSON, code 0 meaning success.
 * Settings must be stored before the link is opened, and the link must be open before a value is
 * read or written. The table can be saved under a product key as two files and loaded back from
 * them.
 */
#include "driver_service.h"

#include <errno.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>

#include "corvex/settings.h"
#include "slog_macros.h"

namespace corvex::modbus_debugger {

namespace {

using regscope::common::kCodeFailed;
using regscope::common::kCodeInvalid;
using regscope::common::kCodeUninitialized;
using regscope::model::ModbusThingModelProperty;
using regscope::model::NimbraThingModelProperty;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr int kCodeBadArgument = kCodeUninitialized;  // 100001

// Returns the text with its quotes and escapes, ready to be pasted into hand-built JSON: a"b
// becomes "a\"b".
std::string json_string(const std::string& s) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
  return sb.GetString();
}

// The value goes out as a JSON string whatever the property's type, so a reading of 12 appears as
// "12".
std::string identifier_value(const std::string& id, const std::string& value) {
  return "{\"identifier\":" + json_string(id) + ",\"value\":" + json_string(value) + "}";
}

std::string identifier_content(const ModbusRowView& row) {
  return "{\"identifier\":" + json_string(row.Identifier) + ",\"content\":" + row.ToJsonText() +
         "}";
}

// Takes any container whose elements can write themselves to a Writer. An empty one gives [].
template <typename Rows>
std::string rows_text(const Rows& rows) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartArray();
  for (const auto& r : rows) r.ToJson(w);
  w.EndArray();
  return sb.GetString();
}

// The key becomes part of a file name, so slashes and dots must not pass. The cast is needed
// because isalnum is undefined for negative char values.
bool valid_product_key(const std::string& pk) {
  if (pk.size() != 11) return false;
  for (char c : pk)
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads the call's string arguments when its signature is exactly `sig` (only 's' and 'i').
struct Args {
  // Once ok is false it stays false, and later reads return an empty string or 0. The reader moves
  // forward with each call, so arguments must be fetched in the order of the signature.
  Args(const bus::Message& call, const char* sig) : ok(call.signature() == sig), r(call) {}
  std::string s() {
    std::string v;
    ok = ok && r.next_string(v);
    return v;
  }
  int32_t i() {
    int32_t v = 0;
    ok = ok && r.next_int32(v);
    return v;
  }
  bool ok;
  bus::Reader r;
};

// For a Read called with a string and an integer the message says "Read takes (s), not (si)".
Error bad_arguments(const bus::Message& call, const char* sig) {
  return Error(kCodeBadArgument,
               call.member() + " takes (" + sig + "), not (" + call.signature() + ")");
}

// Leaves out untouched when the file cannot be opened.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Writes to a neighbouring file and renames it over the target. A failure while writing leaves the
// earlier file in place, and a reader sees either the old or the new text, not a part of one.
bool write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename. The flush is tested because buffered
    // output may fail only when it is written out.
    std::ofstream f(tmp, std::ios::trunc);
    if (!f || !(f << text) || !f.flush()) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

DriverService::DriverService() { add_rows(); }

DriverService::~DriverService() { close_connection(); }

// The result is the process exit code: 1 when the bus name cannot be joined or serving ends with
// an error, otherwise 0. The device link is closed before returning.
int DriverService::run() {
  bus::Error err;
  const int joined = bus_.join(kBusName, err);
  if (joined != bus::kServiceOk) {
    SLOG_ERROR("%s\n", bus::Service::join_failure(joined, kBusName, err).c_str());
    return 1;
  }
  SLOG_INFO("Serving %s\n", kBusName);
  bus::ServeHooks hooks;
  const int rc = bus_.serve(router_, hooks);
  close_connection();
  return rc == bus::kServiceOk ? 0 : 1;
}

void DriverService::answer(const bus::Message& call, const Error& e) {
  bus_.connection().reply(call, e.ToJson());
}

void DriverService::answer_ok(const bus::Message& call, const std::string& params) {
  answer(call, Error(0, "success", params));
}

void DriverService::add_rows() {
  // Members are called without an interface; an empty interface in the table takes any.
  auto row = [this](const char* member, const char* sig,
                    std::function<void(const bus::Message&, Args&)> h) {
    // sig is kept as a bare pointer for as long as the entry exists, so pass only string literals
    // to row().
    router_.add("", member, [this, sig, h](bus::Connection&, const bus::Message& call) {
      Args a(call, sig);
      // A call with another signature is answered here, so the handlers can use a.s() and a.i()
      // without testing for failure.
      if (!a.ok) return answer(call, bad_arguments(call, sig));
      // Turns an exception into an answer, so that the caller is not left waiting and the
      // exception does not pass up into the serving loop.
      try {
        h(call, a);
      } catch (const std::exception& e) {
        answer(call, Error(kCodeFailed, std::string("internal error: ") + e.what()));
      }
    });
  };

  row("SetupConnection", "si", [this](const bus::Message& call, Args& a) {
    const std::string text = a.s();
    const int32_t slave = a.i();
    answer(call, setup(text, slave));
  });
  row("OpenConnection", "", [this](const bus::Message& call, Args&) { answer(call, open()); });
  // Succeeds without an open link too. The stored settings remain, so OpenConnection can follow
  // directly.
  row("CloseConnection", "", [this](const bus::Message& call, Args&) {
    close_connection();
    answer_ok(call);
  });
  // Tells whether a context is held, not whether the device still responds. A lost link shows here
  // only after a read or write has failed on it.
  row("IsConnectionOpened", "",
      [this](const bus::Message& call, Args&) { answer_ok(call, ctx_ ? "true" : "false"); });
  row("GetConnectionInfo", "", [this](const bus::Message& call, Args&) {
    if (!configured_) return answer(call, Error(kCodeFailed, "Connection is not set up."));
    rapidjson::Document d;
    d.Parse(connection_.text.c_str());
    if (!d.IsObject()) d.SetObject();
    // The slave id comes from its own argument. Removing the member first keeps a slaveId in the
    // caller's text from contradicting it or appearing twice.
    d.RemoveMember("slaveId");
    d.AddMember("slaveId", connection_.slave_id, d.GetAllocator());
    rapidjson::StringBuffer sb;
    Writer w(sb);
    d.Accept(w);
    answer_ok(call, sb.GetString());
  });
  // Sends no answer from here and touches neither the rows nor the link.
  row("KeepAlive", "", [](const bus::Message&, Args&) {});

  row("Read", "s", [this](const bus::Message& call, Args& a) {
    const std::string id = a.s();
    ModbusRowView* r = find(id);
    if (!r) return answer(call, Error(kCodeBadArgument, "No such property: " + id));
    std::string value;
    Error e = read(r->GetProperty(), value);
    if (e.failed()) return answer(call, e);
    answer_ok(call, identifier_value(id, value));
  });
  row("Write", "ss", [this](const bus::Message& call, Args& a) {
    const std::string id = a.s(), value = a.s();
    ModbusRowView* r = find(id);
    if (!r) return answer(call, Error(kCodeBadArgument, "No such property: " + id));
    Error e = write(r->GetProperty(), value);
    if (e.failed()) return answer(call, e);
    answer_ok(call, identifier_value(id, value));
  });
  // Works on a row built from the call alone, which is not added to the table, so a property can
  // be tried out before AddRow.
  row("ReadPropertyWithContent", "s", [this](const bus::Message& call, Args& a) {
    ModbusRowView row;
    Error e = row_from_text(a.s(), row);
    std::string value;
    if (!e.failed()) e = read(row.GetProperty(), value);
    // One test serves both steps, because the device is not read when the row was bad.
    if (e.failed()) return answer(call, e);
    answer_ok(call, identifier_value(row.GetProperty().Identifier, value));
  });
  row("WritePropertyWithContent", "ss", [this](const bus::Message& call, Args& a) {
    ModbusRowView row;
    Error e = row_from_text(a.s(), row);
    // Fetched after the row text because it is the second argument, and before the error test,
    // which does no harm as the signature was checked earlier.
    const std::string value = a.s();
    if (!e.failed()) e = write(row.GetProperty(), value);
    if (e.failed()) return answer(call, e);
    answer_ok(call, identifier_value(row.GetProperty().Identifier, value));
  });

  row("AddRow", "s", [this](const bus::Message& call, Args& a) {
    ModbusRowView row;
    Error e = row_from_text(a.s(), row);
    if (e.failed()) return answer(call, e);
    // Identifiers are unique in the table. find() returns the first match, so a second row of the
    // same name could not be reached.
    if (find(row.Identifier))
      return answer(call, Error(kCodeInvalid, "Property " + row.Identifier + " exists already."));
    rows_.push_back(row);
    answer_ok(call, identifier_content(row));
  });
  row("GetRow", "s", [this](const bus::Message& call, Args& a) {
    const std::string id = a.s();
    ModbusRowView* r = find(id);
    if (!r) return answer(call, Error(kCodeBadArgument, "No such property: " + id));
    answer_ok(call, r->ToJsonText());
  });
  row("EditRow", "ss", [this](const bus::Message& call, Args& a) {
    // The two declarators are evaluated from left to right, which matches the argument order.
    const std::string id = a.s(), fields = a.s();
    ModbusRowView* r = find(id);
    if (!r) return answer(call, Error(kCodeBadArgument, "No such property: " + id));
    rapidjson::Document d;
    d.Parse(fields.c_str(), fields.size());
    // Changes are applied to a copy, so a bad field or a clash of names leaves the stored row as
    // it was.
    ModbusRowView edited = *r;
    Error e = d.HasParseError() ? Error(kCodeInvalid, "the changed fields are not JSON")
                                : edited.FromJson(d);
    if (!e.failed()) e = edited.UpdateBoundModel();
    if (!e.failed()) {
      // The row's own Identifier is what find() compares, so it has to follow the bound property.
      // Renaming A to B is refused when B exists. Keeping A is allowed although find() would then
      // meet the row itself.
      edited.Identifier = edited.GetProperty().Identifier;
      if (edited.Identifier != id && find(edited.Identifier))
        e = Error(kCodeInvalid, "Property " + edited.Identifier + " exists already.");
    }
    // The copy is stored under the old identifier, so a renamed row keeps its place in the list.
    if (e.failed()) return answer(call, e);
    *find(id) = edited;
    answer_ok(call, identifier_content(edited));
  });
  // Answers in the order asked for and leaves out unknown identifiers and entries that are not
  // strings. With rows a and b, the request ["b","x","a"] returns b and then a.
  row("GetRowList", "s", [this](const bus::Message& call, Args& a) {
    const std::string text = a.s();
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError() || !d.IsArray())
      return answer(call, Error(kCodeBadArgument, "identifiers must be a JSON array"));
    std::vector<ModbusRowView> found;
    for (const auto& v : d.GetArray()) {
      if (!v.IsString()) continue;
      if (ModbusRowView* r = find(std::string(v.GetString(), v.GetStringLength())))
        found.push_back(*r);
    }
    answer_ok(call, rows_text(found));
  });
  row("GetAllRows", "",
      [this](const bus::Message& call, Args&) { answer_ok(call, rows_text(rows_)); });
  // Builds the whole new table beside the old one. The first bad or repeated row ends the call
  // with the old table intact, and an empty array empties the table.
  row("OverwriteViewModel", "s", [this](const bus::Message& call, Args& a) {
    const std::string text = a.s();
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError() || !d.IsArray())
      return answer(call, Error(kCodeBadArgument, "rows must be a JSON array"));
    std::vector<ModbusRowView> rows;
    for (const auto& v : d.GetArray()) {
      ModbusRowView row;
      Error e = row.FromJson(v);
      if (!e.failed()) e = row.UpdateBoundModel();
      if (e.failed()) return answer(call, e);
      row.Identifier = row.GetProperty().Identifier;
      for (const auto& other : rows)
        if (other.Identifier == row.Identifier)
          return answer(call,
                        Error(kCodeInvalid, "Property " + row.Identifier + " is listed twice."));
      rows.push_back(row);
    }
    rows_ = std::move(rows);
    answer_ok(call, rows_text(rows_));
  });

  // Stores only the basic part of each property, in a file under the product key. DownloadTsl
  // merges it back into the entries saved by CreateModelConfig.
  row("UploadTSL", "s", [this](const bus::Message& call, Args& a) {
    const std::string pk = a.s();
    if (!valid_product_key(pk))
      return answer(call, Error(kCodeBadArgument, "Invalid product key: " + pk));
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartArray();
    for (const auto& r : rows_) r.GetProperty().BasicProperty.ToJson(w);
    w.EndArray();
    if (!write_file(product_file(pk, ".tsl.json"), sb.GetString()))
      return answer(call, Error(kCodeFailed, "Unable to store the device model of " + pk));
    answer_ok(call, "{\"productKey\":" + json_string(pk) +
                        ",\"properties\":" + std::to_string(rows_.size()) + "}");
  });
  // Stores the full properties, including the Modbus side. DownloadTsl cannot work without this
  // file, whereas the one from UploadTSL is optional there.
  row("CreateModelConfig", "s", [this](const bus::Message& call, Args& a) {
    const std::string pk = a.s();
    if (!valid_product_key(pk))
      return answer(call, Error(kCodeBadArgument, "Invalid product key: " + pk));
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartArray();
    for (const auto& r : rows_) r.GetProperty().ToJson(w);
    w.EndArray();
    if (!write_file(product_file(pk, ".config.json"), sb.GetString()))
      return answer(call, Error(kCodeFailed, "Unable to store the Modbus table of " + pk));
    answer_ok(call, "{\"productKey\":" + json_string(pk) +
                        ",\"properties\":" + std::to_string(rows_.size()) + "}");
  });
  // Gives the same array that UploadTSL stores, but only in the answer. Nothing is written to
  // disk.
  row("CreatePropertyList", "", [this](const bus::Message& call, Args&) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartArray();
    for (const auto& r : rows_) r.GetProperty().BasicProperty.ToJson(w);
    w.EndArray();
    answer_ok(call, sb.GetString());
  });
  // Replaces the table with the one saved for the product. The rows in use stay until every stored
  // entry has been read successfully.
  row("DownloadTsl", "s", [this](const bus::Message& call, Args& a) {
    const std::string pk = a.s();
    if (!valid_product_key(pk))
      return answer(call, Error(kCodeBadArgument, "Invalid product key: " + pk));
    std::string config_text, tsl_text;
    if (!read_file(product_file(pk, ".config.json"), config_text))
      return answer(call, Error(kCodeBadArgument, "No stored Modbus table for product " + pk));
    // The result is ignored on purpose of the merge below: without the file the text stays empty,
    // parsing fails, basics stays empty, and the properties keep what the Modbus table holds.
    read_file(product_file(pk, ".tsl.json"), tsl_text);
    rapidjson::Document config, tsl;
    config.Parse(config_text.c_str());
    tsl.Parse(tsl_text.c_str());
    std::map<std::string, NimbraThingModelProperty> basics;
    if (!tsl.HasParseError() && tsl.IsArray()) {
      for (const auto& v : tsl.GetArray()) {
        NimbraThingModelProperty b;
        // Entries that cannot be read are passed over. If an identifier occurs twice, the later
        // entry wins.
        if (b.FromJson(v)) basics[b.identifier] = b;
      }
    }
    if (config.HasParseError() || !config.IsArray())
      return answer(call, Error(kCodeFailed, "The stored Modbus table of " + pk + " is damaged"));
    std::vector<ModbusRowView> rows;
    for (const auto& v : config.GetArray()) {
      ModbusThingModelProperty p;
      if (!p.FromJson(v))
        return answer(call, Error(kCodeFailed, "The stored Modbus table of " + pk + " is damaged"));
      auto b = basics.find(p.Identifier);
      // The stored basic part must be in place before UpdateBasicProperty runs, since assigning it
      // afterwards would overwrite that call's result.
      if (b != basics.end()) p.BasicProperty = b->second;
      p.UpdateBasicProperty();
      rows.push_back(regscope::viewmodel::RowFromProperty(p));
    }
    rows_ = std::move(rows);
    answer_ok(call, rows_text(rows_));
  });
}

// Fills a local Connection and stores it only when every check has passed, so a refused call keeps
// the earlier settings. Absent members keep the defaults of Connection. A link that is already
// open is not touched; the new settings count from the next open().
Error DriverService::setup(const std::string& text, int32_t slave_id) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsObject())
    return Error(kCodeBadArgument, "Invalid connection: not a JSON object");
  Connection c;
  c.text = text;
  c.slave_id = slave_id;
  auto it = d.FindMember("ip");
  if (it != d.MemberEnd()) {
    if (!it->value.IsString()) return Error(kCodeBadArgument, "Invalid connection: ip");
    c.ip = it->value.GetString();
  }
  it = d.FindMember("port");
  if (it != d.MemberEnd()) {
    if (!it->value.IsInt() || it->value.GetInt() < 1 || it->value.GetInt() > 65535)
      return Error(kCodeBadArgument, "Invalid connection: port");
    c.port = it->value.GetInt();
  }
  it = d.FindMember("timeoutMs");
  if (it != d.MemberEnd()) {
    if (!it->value.IsInt() || it->value.GetInt() < 1 || it->value.GetInt() > 60000)
      return Error(kCodeBadArgument, "Invalid connection: timeoutMs");
    c.timeout_ms = it->value.GetInt();
  }
  // Modbus gives single devices the addresses 1 to 247, and 0 is the broadcast address, which no
  // device answers.
  if (slave_id < 1 || slave_id > 247) return Error(kCodeBadArgument, "Invalid slave id");
  connection_ = c;
  configured_ = true;
  return Error();
}

// Drops an existing link first, so after a failed attempt there is no connection at all rather
// than the old one.
Error DriverService::open() {
  if (!configured_) return Error(kCodeFailed, "Connection is not set up.");
  close_connection();
  modbus_t* ctx = modbus_new_tcp(connection_.ip.c_str(), connection_.port);
  if (!ctx) return Error(kCodeFailed, std::string("Unable to open: ") + modbus_strerror(errno));
  modbus_set_slave(ctx, connection_.slave_id);
  // libmodbus takes seconds and microseconds separately, the latter below one million. 1500 ms
  // becomes 1 s and 500000 us.
  modbus_set_response_timeout(ctx, uint32_t(connection_.timeout_ms / 1000),
                              uint32_t(connection_.timeout_ms % 1000) * 1000);
  if (modbus_connect(ctx) != 0) {
    // The text is taken before modbus_free, which may change errno.
    const std::string why = modbus_strerror(errno);
    modbus_free(ctx);
    return Error(kCodeFailed, "Unable to connect to " + connection_.ip + ":" +
                                  std::to_string(connection_.port) + ": " + why);
  }
  // Stored only after connecting has succeeded, so a context that is not null means the link was
  // established.
  ctx_ = ctx;
  SLOG_INFO("Connected to %s:%d, slave %d\n", connection_.ip.c_str(), connection_.port,
            connection_.slave_id);
  return Error();
}

// May be called with no link open. Clearing the pointer keeps a later call, such as the one in the
// destructor, from freeing the context twice.
void DriverService::close_connection() {
  if (!ctx_) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
}

// Call this directly after the failed libmodbus call. errno is saved first because building the
// message may change it.
Error DriverService::modbus_failure(const char* what) {
  const int err = errno;
  Error e(kCodeFailed, std::string(what) + " failed: " + modbus_strerror(err));
  // A broken link does not come back by itself: the console sees the connection closed.
  if (err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == EBADF || err == ECONNREFUSED) {
    // After this IsConnectionOpened answers false and reads are refused until OpenConnection.
    // Other errors, such as a response timeout, leave the link open for another try.
    close_connection();
  }
  SLOG_WARN("%s\n", e.message.c_str());
  return e;
}

// The operate type picks the Modbus function. The two status types read one bit and give "0" or
// "1"; the others read registers, which the property itself decodes. The text in value is
// meaningful only when the result is not a failure.
Error DriverService::read(const ModbusThingModelProperty& p, std::string& value) {
  if (!ctx_) return Error(kCodeFailed, "Connection is not opened.");
  uint16_t address = 0;
  Error e = p.GetRegisterAddress(address);
  if (e.failed()) return e;
  if (p.OperateType == "coilStatus" || p.OperateType == "inputStatus") {
    uint8_t bit = 0;
    const int n = p.OperateType == "coilStatus" ? modbus_read_bits(ctx_, address, 1, &bit)
                                                : modbus_read_input_bits(ctx_, address, 1, &bit);
    if (n != 1) return modbus_failure("Modbus read");
    value = bit ? "1" : "0";
    return Error();
  }
  // Checked before the count becomes a vector size and a request length. The upper bound is what
  // one Modbus read request can carry.
  const int count = p.GetRegisterCount();
  if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
    return Error(kCodeInvalid, "Property " + p.Identifier + " takes no registers to read");
  std::vector<uint16_t> regs(static_cast<size_t>(count));
  const int n = p.OperateType == "holdingRegister"
                    ? modbus_read_registers(ctx_, address, count, regs.data())
                    : modbus_read_input_registers(ctx_, address, count, regs.data());
  // libmodbus returns the number of registers read, or -1 on failure.
  if (n != count) return modbus_failure("Modbus read");
  // Registers as they travelled, each high byte first.
  std::vector<uint8_t> bytes;
  // The registers 0x1234 and 0xABCD become the bytes 12 34 AB CD, whatever the byte order of the
  // host.
  for (uint16_t r : regs) {
    bytes.push_back(uint8_t(r >> 8));
    bytes.push_back(uint8_t(r & 0xFF));
  }
  return p.ParseRegisterByteStream(bytes, value);
}

// The reverse of read(). A read-only type is refused before the link is tested, so the caller
// learns the lasting reason even while the connection is closed.
Error DriverService::write(const ModbusThingModelProperty& p, const std::string& value) {
  if (p.OperateType == "inputStatus" || p.OperateType == "inputRegister")
    return Error(kCodeInvalid, "Property " + p.Identifier + " is read-only.");
  if (!ctx_) return Error(kCodeFailed, "Connection is not opened.");
  uint16_t address = 0;
  Error e = p.GetRegisterAddress(address);
  if (e.failed()) return e;
  if (p.OperateType == "coilStatus") {
    int bit;
    if (value == "1" || value == "true") {
      bit = 1;
    } else if (value == "0" || value == "false") {
      bit = 0;
    } else {
      return Error(kCodeInvalid, "A coil takes 0 or 1, not " + value);
    }
    int n;
    // Code 15 uses the request for several coils with a count of one. Code 5, or 0 when none is
    // chosen, uses the request for a single coil.
    if (p.WriteFunctionCode == 15) {
      const uint8_t b = uint8_t(bit);
      n = modbus_write_bits(ctx_, address, 1, &b);
    } else if (p.WriteFunctionCode == 5 || p.WriteFunctionCode == 0) {
      n = modbus_write_bit(ctx_, address, bit);
    } else {
      return Error(kCodeInvalid, "Write function code " + std::to_string(p.WriteFunctionCode) +
                                     " does not write coils");
    }
    if (n != 1) return modbus_failure("Modbus write");
    return Error();
  }
  std::vector<uint8_t> bytes;
  // The property encodes the text into register bytes, the counterpart of ParseRegisterByteStream
  // in read().
  e = p.CreateByteStream(value, bytes);
  if (e.failed()) return e;
  std::vector<uint16_t> regs;
  // Joins the bytes in pairs, high byte first, so 12 34 AB CD becomes the registers 0x1234 and
  // 0xABCD.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    regs.push_back(uint16_t(bytes[i] << 8 | bytes[i + 1]));
  if (regs.empty()) return Error(kCodeInvalid, "Nothing to write for " + p.Identifier);
  int code = p.WriteFunctionCode;
  // With no code chosen, the size decides: one register goes out with function 6, two or more with
  // function 16.
  if (code == 0) code = regs.size() == 1 ? 6 : 16;
  int n;
  if (code == 6) {
    if (regs.size() != 1) return p.Validate();
    n = modbus_write_register(ctx_, address, regs[0]);
  } else if (code == 16) {
    n = modbus_write_registers(ctx_, address, int(regs.size()), regs.data());
    // This call returns the number of registers written, while the single write returns 1. Mapping
    // full success to 1 lets both share the test below.
    if (n == int(regs.size())) n = 1;
  } else {
    return Error(kCodeInvalid, "Write function code " + std::to_string(code) +
                                   " does not write holding registers");
  }
  if (n != 1) return modbus_failure("Modbus write");
  return Error();
}

// Null when there is no such row. The pointer leads into rows_, so it must not be kept across
// adding a row or replacing the table.
ModbusRowView* DriverService::find(const std::string& identifier) {
  for (auto& r : rows_)
    if (r.Identifier == identifier) return &r;
  return nullptr;
}

// The common way from a call's text to a usable row: parse, fill the fields, update the bound
// property, then take over its identifier for find(). After a failure the row may be partly filled
// and must not be used.
Error DriverService::row_from_text(const std::string& text, ModbusRowView& row) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError()) return Error(kCodeInvalid, "the row is not JSON");
  Error e = row.FromJson(d);
  if (!e.failed()) e = row.UpdateBoundModel();
  if (!e.failed()) row.Identifier = row.GetProperty().Identifier;
  return e;
}

// Creates the directory on each call, so the first save needs no preparation. The suffix keeps a
// product's two files apart.
std::string DriverService::product_file(const std::string& product_key, const char* suffix) const {
  const std::string dir = corvex::run_path("/corvex/run/modbus-debugger");
  corvex::make_dirs(dir);
  return dir + "/" + product_key + suffix;
}

}  // namespace corvex::modbus_debugger
