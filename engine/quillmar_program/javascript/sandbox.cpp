#include "javascript/sandbox.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "diagnostics.hpp"
#include "javascript/qjs_host.h"
#include "program_document.hpp"
#include "quillmar_core/canonical.hpp"

namespace quillmar::program::javascript {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTicksPerInterrupt = 10000;  // QuickJS calls the handler every 10000 ticks
constexpr std::uint8_t kPhase = 2;
constexpr const char* kPreludeName = "<quillmar-prelude>";

// ---- a capped heap that can free whatever the runtime leaves behind ----------------------------

struct alignas(16) Block {
  Block* prev;
  Block* next;
  std::size_t size;
};

struct Heap {
  Block head{&head, &head, 0};
  std::size_t used = 0;
  std::size_t cap = 0;
  bool exceeded = false;  // sticky: a refused allocation stays a finding even if the script caught it
  // Allocations also watch the clock: a native call that allocates a lot stops at the deadline.
  Clock::time_point deadline = Clock::time_point::max();
  bool late = false;
  std::uint32_t allocations = 0;
  // The script's context once made: a refused allocation asks it to stop at its next check, so that a
  // native loop that goes on after the refusal (appending to a string it can no longer grow) ends at once.
  JSContext* context = nullptr;

  ~Heap() {
    for (Block* b = head.next; b != &head;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
  void link(Block* b) {
    b->prev = &head;
    b->next = head.next;
    head.next->prev = b;
    head.next = b;
  }
  static void unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  bool admits(std::size_t grow) {
    if (grow > cap || used > cap - grow) {
      refuse();
      return false;
    }
    if ((++allocations & 0xFF) == 0 && Clock::now() >= deadline) late = true;
    if (late) stop_script();
    return !late;
  }
  // Memory the script may not have: it ends with JS_LIMIT_MEMORY.
  void refuse() {
    exceeded = true;
    stop_script();
  }
  void stop_script() const {
    if (context) quillmar_qjs_request_interrupt(context);
  }
};

Block* block_of(const void* ptr) { return const_cast<Block*>(static_cast<const Block*>(ptr) - 1); }

void* heap_malloc(void* opaque, std::size_t size) {
  auto* heap = static_cast<Heap*>(opaque);
  if (!heap->admits(size)) return nullptr;
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (!b) {
    heap->refuse();  // the process's own memory (its address-space limit) ran out first
    return nullptr;
  }
  b->size = size;
  heap->link(b);
  heap->used += size;
  return b + 1;
}

void* heap_calloc(void* opaque, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    static_cast<Heap*>(opaque)->refuse();
    return nullptr;
  }
  void* p = heap_malloc(opaque, count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void heap_free(void* opaque, void* ptr) {
  if (!ptr) return;
  auto* heap = static_cast<Heap*>(opaque);
  Block* b = block_of(ptr);
  Heap::unlink(b);
  heap->used -= b->size;
  std::free(b);
}

void* heap_realloc(void* opaque, void* ptr, std::size_t size) {
  if (!ptr) return heap_malloc(opaque, size);
  if (size == 0) {
    heap_free(opaque, ptr);
    return nullptr;
  }
  auto* heap = static_cast<Heap*>(opaque);
  Block* b = block_of(ptr);
  const std::size_t old = b->size;
  if (size > old && !heap->admits(size - old)) return nullptr;
  Heap::unlink(b);
  auto* moved = static_cast<Block*>(std::realloc(b, sizeof(Block) + size));
  if (!moved) {
    heap->refuse();
    heap->link(b);
    return nullptr;
  }
  moved->size = size;
  heap->link(moved);
  heap->used = heap->used - old + size;
  return moved + 1;
}

std::size_t heap_usable_size(const void* ptr) { return ptr ? block_of(ptr)->size : 0; }

const JSMallocFunctions kHeapFunctions{heap_calloc, heap_malloc, heap_free, heap_realloc, heap_usable_size};

// ---- limits --------------------------------------------------------------------------------------

enum class Stop { None, Operations, Time };

struct Guard {
  Heap heap;
  std::uint64_t interrupts = 0;
  std::uint64_t max_interrupts = 0;
  Clock::time_point deadline;
  Stop stop = Stop::None;
  bool import_attempted = false;
};

int on_interrupt(JSRuntime*, void* opaque) {
  auto* guard = static_cast<Guard*>(opaque);
  if (guard->heap.late) guard->stop = Stop::Time;
  if (guard->stop != Stop::None || guard->heap.exceeded) return 1;
  if (Clock::now() >= guard->deadline) {
    guard->stop = Stop::Time;
  } else if (++guard->interrupts > guard->max_interrupts) {
    guard->stop = Stop::Operations;
  }
  return guard->stop != Stop::None;
}

JSModuleDef* refuse_module(JSContext* ctx, const char*, void* opaque) {
  static_cast<Guard*>(opaque)->import_attempted = true;
  JS_ThrowReferenceError(ctx, "modules are not available to programs");
  return nullptr;
}

// ---- values --------------------------------------------------------------------------------------

class Value {
 public:
  Value(JSContext* ctx, JSValue value) : ctx_(ctx), value_(value) {}
  ~Value() { JS_FreeValue(ctx_, value_); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  JSValue get() const { return value_; }
  bool failed() const { return JS_IsException(value_); }

 private:
  JSContext* ctx_;
  JSValue value_;
};

// The UTF-8 text of a string value; nullopt for anything else.
std::optional<std::string> string_of(JSContext* ctx, JSValueConst value) {
  if (!JS_IsString(value)) return std::nullopt;
  std::size_t len = 0;
  const char* text = JS_ToCStringLen(ctx, &len, value);
  if (!text) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  std::string out(text, len);
  JS_FreeCString(ctx, text);
  return out;
}

// How many UTF-16 units of a thrown value's text are read: a diagnostic shows at most
// kMaxDiagnosticTextBytes of it, each unit taking up to 6 bytes once escaped.
constexpr std::uint32_t kThrownTextUnits = kMaxDiagnosticTextBytes;

enum class ThrownKind { Value, Syntax, StackOverflow };

struct Thrown {
  ThrownKind kind = ThrownKind::Value;  // as the engine threw it, whatever the value says of itself
  std::string message;                  // "TypeError: ..." or the thrown value as text, bounded
  SourceSpan span;                      // line 0 when unknown
};

// The pending exception: where the engine saw it thrown (taken before any script code runs again),
// then its text (String(value), which may run the script's toString under its limits), of which
// only the first kThrownTextUnits units are read.
Thrown take_exception(JSContext* ctx) {
  Value exc(ctx, JS_GetException(ctx));
  Thrown thrown;
  int line = 0, kind = 0;
  quillmar_qjs_exception_site(ctx, exc.get(), &line, &kind);
  thrown.span.line = line > 0 ? static_cast<std::uint32_t>(line) : 0;
  thrown.kind = kind == 1 ? ThrownKind::Syntax : kind == 2 ? ThrownKind::StackOverflow : ThrownKind::Value;
  std::uint32_t length = 0;
  Value head(ctx, quillmar_qjs_text_head(ctx, exc.get(), kThrownTextUnits, &length));
  std::size_t len = 0;
  const char* utf8 = head.failed() ? nullptr : JS_ToCStringLen(ctx, &len, head.get());
  if (!utf8) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    thrown.message = "an exception that cannot be shown as text";
    return thrown;
  }
  // A lone surrogate comes out as ill-formed UTF-8 and a NUL would end the message early: both are
  // shown (U+FFFD, \0) so that the diagnostic stays readable.
  thrown.message = one_line_text(std::string_view(utf8, len), kMaxDiagnosticTextBytes - 16,
                                 length > kThrownTextUnits ? length - kThrownTextUnits : 0);
  JS_FreeCString(ctx, utf8);
  return thrown;
}

// The length of the line break at `pos` of `text` (0 for none), as the engine counts lines: LF, CR,
// CR LF, U+2028 and U+2029.
std::size_t line_break_width(std::string_view text, std::size_t pos) {
  if (text[pos] == '\n') return 1;
  if (text[pos] == '\r') return text.compare(pos + 1, 1, "\n") == 0 ? 2 : 1;
  if (text.compare(pos, 3, "\xE2\x80\xA8") == 0 || text.compare(pos, 3, "\xE2\x80\xA9") == 0) return 3;
  return 0;
}

// Where `line` (1-based) of `text` begins; npos when the text has fewer lines.
std::size_t line_offset(std::string_view text, std::uint32_t line) {
  std::size_t pos = 0;
  for (std::uint32_t n = 1; n < line; ++n) {
    std::size_t width = 0;
    while (pos < text.size() && (width = line_break_width(text, pos)) == 0) ++pos;
    if (pos >= text.size()) return std::string::npos;
    pos += width;
  }
  return pos;
}

// Whether `line` (1-based) of `text` begins with an import or export declaration.
bool line_declares_module(const std::string& text, std::uint32_t line) {
  std::size_t start = line_offset(text, line);
  if (start == std::string::npos) return false;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  for (std::string_view keyword : {"import", "export"}) {
    if (text.compare(start, keyword.size(), keyword) != 0) continue;
    const std::size_t after = start + keyword.size();
    if (after >= text.size()) return true;
    const char c = text[after];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$')) return true;
  }
  return false;
}

// Converts integers beyond the exactly representable range of a double back to doubles.
void normalize_numbers(json& value, std::size_t depth) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  switch (value.type()) {
    case json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      if (n > kExact || n < -kExact) value = static_cast<double>(n);
      break;
    }
    case json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(kExact)) value = static_cast<double>(n);
      break;
    }
    case json::value_t::array:
    case json::value_t::object:
      enter_json_level(depth + 1);
      for (auto& item : value) normalize_numbers(item, depth + 1);
      break;
    default: break;
  }
}

// The envelope text the prelude hands over a piece at a time. The document's pieces are counted in
// bytes against the output limit (the prelude writes no value longer than the host's canonical text
// of it), the rest against a bound of their own; past either, what was handed over is dropped at
// once and the text is over, so the host holds no more than the limits whatever the script made.
class EmittedText {
 public:
  EmittedText(std::uint64_t document_bound, std::uint64_t other_bound)
      : document_bound_(document_bound), other_bound_(other_bound) {}

  // Appends a piece; false once the text is over.
  bool add(std::string piece, bool document) {
    if (over_) return false;
    std::uint64_t& used = document ? document_bytes_ : other_bytes_;
    if (piece.size() > (document ? document_bound_ : other_bound_) - used) {
      clear();
      over_ = true;
      return false;
    }
    used += piece.size();
    pieces_.push_back(std::move(piece));
    return true;
  }

  void clear() {
    std::vector<std::string>().swap(pieces_);
    document_bytes_ = other_bytes_ = 0;
    over_ = false;
  }

  bool over() const { return over_; }
  bool empty() const { return pieces_.empty(); }
  std::uint64_t size() const { return document_bytes_ + other_bytes_; }

  // The text, the pieces freed as they are joined.
  std::string take() {
    std::string text;
    text.reserve(size());
    for (auto& piece : pieces_) {
      text += piece;
      std::string().swap(piece);
    }
    clear();
    return text;
  }

 private:
  std::vector<std::string> pieces_;
  std::uint64_t document_bound_;
  std::uint64_t other_bound_;
  std::uint64_t document_bytes_ = 0;
  std::uint64_t other_bytes_ = 0;
  bool over_ = false;
};

constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;  // keeps a sum of limits from overflowing
constexpr std::uint64_t kTrimAfterBytes = 1u << 20;

class ScriptRun {
 public:
  ScriptRun(const std::string& source_id, const std::string& text, const ScriptLimits& limits, ScriptWatch& watch)
      : source_id_(source_id),
        text_(text),
        limits_(limits),
        watch_(watch),
        emitted_(limits.output_bytes, std::min(limits.output_bytes, kHuge) + std::min(limits.memory_bytes, kHuge)) {}

  ScriptResult run() {
    guard_.heap.cap = limits_.memory_bytes;
    guard_.heap.deadline = limits_.deadline;
    guard_.max_interrupts = limits_.operations / kTicksPerInterrupt;
    guard_.deadline = limits_.deadline;
    JSRuntime* rt = JS_NewRuntime2(&kHeapFunctions, &guard_.heap);
    if (!rt) {
      fail_limit(std::nullopt);
      return std::move(result_);
    }
    JS_SetMaxStackSize(rt, limits_.stack_bytes);
    JS_SetInterruptHandler(rt, on_interrupt, &guard_);
    JS_SetModuleLoaderFunc(rt, nullptr, refuse_module, &guard_);
    JSContext* ctx = JS_NewContextRaw(rt);
    if (ctx) {
      JS_SetContextOpaque(ctx, this);
      guard_.heap.context = ctx;
      watch_.attach(ctx);
      evaluate(ctx);
      watch_.detach();
      guard_.heap.context = nullptr;
      quillmar_qjs_forget_script(ctx);
      JS_FreeContext(ctx);
    } else {
      fail_limit(std::nullopt);
    }
    JS_FreeRuntime(rt);
    // Read once the script's heap is gone, and a large document's given back to the system (the
    // allocator would keep it for this thread): the host holds the text and then its values, never
    // both with the script's memory.
    if (envelope_ready_) {
      if (emitted_.size() >= kTrimAfterBytes) malloc_trim(0);
      read_emitted();
    }
    return std::move(result_);
  }

 private:
  void evaluate(JSContext* ctx) {
    if (JS_AddIntrinsicBaseObjects(ctx) || JS_AddIntrinsicDate(ctx) || JS_AddIntrinsicEval(ctx) ||
        JS_AddIntrinsicRegExp(ctx) || JS_AddIntrinsicJSON(ctx) || JS_AddIntrinsicMapSet(ctx) ||
        JS_AddIntrinsicPromise(ctx)) {
      fail(ctx);
      return;
    }
    const std::string& prelude = authoring_prelude();
    Value installer(ctx, JS_Eval(ctx, prelude.c_str(), prelude.size(), kPreludeName,
                                 JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT));
    if (installer.failed()) return fail(ctx);
    Value global(ctx, JS_GetGlobalObject(ctx));
    JSValue args[5] = {global.get(), JS_NewStringLen(ctx, source_id_.data(), source_id_.size()),
                       JS_NewFloat64(ctx, static_cast<double>(limits_.output_bytes)),
                       JS_NewCFunction(ctx, emit, "emit", 1), JS_NewCFunction(ctx, script_line, "line", 0)};
    Value take(ctx, JS_Call(ctx, installer.get(), JS_UNDEFINED, 5, args));
    for (int i = 1; i < 5; ++i) JS_FreeValue(ctx, args[i]);
    if (take.failed()) return fail(ctx);

    // The script is compiled as the script (the engine knows its functions from any other code),
    // then run.
    if (quillmar_qjs_begin_script_compile(ctx, source_id_.c_str()) < 0) return fail(ctx);
    Value compiled(ctx, JS_Eval(ctx, text_.c_str(), text_.size(), source_id_.c_str(),
                                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY));
    quillmar_qjs_end_script_compile(ctx);
    if (compiled.failed()) return fail(ctx);
    Value completion(ctx, JS_EvalFunction(ctx, JS_DupValue(ctx, compiled.get())));
    if (completion.failed()) return fail(ctx);
    while (JS_IsJobPending(JS_GetRuntime(ctx))) {
      JSContext* job_ctx = nullptr;
      if (JS_ExecutePendingJob(JS_GetRuntime(ctx), &job_ctx) < 0) return fail(job_ctx ? job_ctx : ctx);
    }
    if (stopped()) {
      fail_limit(std::nullopt);
      return;
    }
    // The document is written out under the script's own limits: its getters run meanwhile. Its
    // text is handed over a piece at a time and held here, so the script's heap holds one piece.
    emitted_.clear();
    Value done(ctx, JS_Call(ctx, take.get(), JS_UNDEFINED, 0, nullptr));
    if (done.failed()) return fail_take(ctx, take.get());
    if (stopped()) {
      fail_limit(std::nullopt);
      return;
    }
    envelope_ready_ = true;
  }

  // emit(piece, document) appends a string to the envelope text, a piece of the document if
  // `document` is true, and returns true once the text is over its bounds; emit(null) drops what
  // was appended.
  static JSValue emit(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto* run = static_cast<ScriptRun*>(JS_GetContextOpaque(ctx));
    if (argc < 1 || JS_IsNull(argv[0])) {
      run->emitted_.clear();
      return JS_UNDEFINED;
    }
    if (run->emitted_.over()) return JS_TRUE;
    auto text = string_of(ctx, argv[0]);
    if (!text) return JS_ThrowTypeError(ctx, "emit: expected a string");
    const bool document = argc > 1 && JS_IsBool(argv[1]) && JS_ToBool(ctx, argv[1]);
    return JS_NewBool(ctx, !run->emitted_.add(std::move(*text), document));
  }

  // line(): the line of the script's call in progress, as the engine knows it (0: none).
  static JSValue script_line(JSContext* ctx, JSValueConst, int, JSValueConst*) {
    return JS_NewInt32(ctx, quillmar_qjs_script_line(ctx));
  }

  void read_emitted() {
    if (emitted_.over()) return too_large(std::nullopt);
    if (emitted_.empty()) return add("JS_ERROR", source_id_, "the authoring prelude returned no document", {});
    read_envelope(emitted_.take());
  }

  bool stopped() {
    if (guard_.heap.late) guard_.stop = Stop::Time;
    return guard_.heap.exceeded || guard_.stop != Stop::None || guard_.import_attempted;
  }

  void add(const char* code, std::string location, std::string message, json witness,
           std::optional<SourceSpan> span = std::nullopt, std::vector<RelatedLocation> related = {}) {
    Diagnostic d = error_diagnostic(code, kPhase, source_id_, std::move(location), std::move(message),
                                    std::move(witness));
    d.span = span;
    d.related = std::move(related);
    result_.diagnostics.push_back(std::move(d));
  }

  std::string at(std::optional<SourceSpan> span) const {
    return script_location(source_id_, span ? span->line : 0);
  }

  // A limit that stopped the script, or an import it attempted; false when none did.
  bool fail_limit(std::optional<SourceSpan> span) {
    if (span && span->line == 0) span.reset();
    if (guard_.heap.late) guard_.stop = Stop::Time;
    if (guard_.heap.exceeded || guard_.heap.cap == 0) {
      add("JS_LIMIT_MEMORY", at(span), "the script needed more than " + std::to_string(limits_.memory_bytes) +
                                           " bytes of memory",
          json{{"limit_bytes", limits_.memory_bytes}}, span);
    } else if (guard_.stop == Stop::Operations) {
      add("JS_LIMIT_OPERATIONS", at(span),
          "the script ran more than " + std::to_string(limits_.operations) + " operations",
          json{{"limit", limits_.operations}}, span);
    } else if (guard_.stop == Stop::Time) {
      add("JS_LIMIT_TIME", at(span), "the script ran longer than " + std::to_string(limits_.time_ms) + " ms",
          json{{"limit_ms", limits_.time_ms}}, span);
    } else if (guard_.import_attempted) {
      add("JS_IMPORT", at(span), "a program is one script: modules and imports are not available", json(), span);
    } else {
      return false;
    }
    return true;
  }

  void fail(JSContext* ctx) { report(take_exception(ctx)); }

  // Reading the document threw (a getter of the script's): a program() call made on the way still
  // makes the script call it twice, which is reported first.
  void fail_take(JSContext* ctx, JSValueConst take) {
    const Thrown thrown = take_exception(ctx);
    if (!stopped()) {
      emitted_.clear();
      Value calls(ctx, JS_GetPropertyStr(ctx, take, "calls"));
      Value done(ctx, calls.failed() ? JS_EXCEPTION : JS_Call(ctx, calls.get(), JS_UNDEFINED, 0, nullptr));
      if (done.failed()) {
        JS_FreeValue(ctx, JS_GetException(ctx));
      } else if (!emitted_.over()) {
        std::string text = emitted_.take();
        const json envelope = json::parse(text, nullptr, false);
        if (json_member(envelope, "calls") != 1) return read_envelope(std::move(text));
      }
    }
    report(thrown);
  }

  void report(const Thrown& thrown) {
    const std::optional<SourceSpan> span =
        thrown.span.line ? std::optional<SourceSpan>(thrown.span) : std::nullopt;
    if (fail_limit(span)) return;
    if (thrown.kind == ThrownKind::Syntax) {
      if (span && line_declares_module(text_, span->line)) {
        add("JS_IMPORT", at(span), "a program is one script: modules and imports are not available", json(), span);
      } else {
        add("JS_SYNTAX", at(span), thrown.message, json(), span);
      }
    } else if (thrown.kind == ThrownKind::StackOverflow) {
      add("JS_LIMIT_STACK", at(span), "the script nested calls deeper than its " +
                                          std::to_string(limits_.stack_bytes) + "-byte stack allows",
          json{{"limit_bytes", limits_.stack_bytes}}, span);
    } else {
      add("JS_ERROR", at(span), "uncaught " + thrown.message, json(), span);
    }
  }

  void read_envelope(std::string text) {
    json envelope;
    try {
      envelope = parse_json(text);
    } catch (const json::exception&) {
      add("JS_NOT_JSON", source_id_, "the program document holds a string that is not valid Unicode", json());
      return;
    }
    std::string().swap(text);
    const json& lines = json_member(envelope, "lines");
    std::vector<std::uint32_t> calls;
    if (lines.is_array())
      for (const auto& line : lines) calls.push_back(line.is_number_unsigned() ? line.get<std::uint32_t>() : 0);
    const json& count = json_member(envelope, "calls");
    const std::uint64_t n = count.is_number_unsigned() ? count.get<std::uint64_t>() : 0;
    const auto line_span = [](std::uint32_t line) {
      return line ? std::optional<SourceSpan>(SourceSpan{line, 0}) : std::nullopt;
    };
    if (n == 0) {
      add("JS_NO_PROGRAM", source_id_, "the script never called program({name, steps})", json());
      return;
    }
    if (n > 1) {
      const std::uint32_t second = calls.size() > 1 ? calls[1] : 0;
      std::vector<RelatedLocation> related;
      if (!calls.empty()) related.push_back({script_location(source_id_, calls[0]), "the first call of program()"});
      add("JS_PROGRAM_TWICE", at(line_span(second)),
          "the script called program() " + std::to_string(n) + " times; a source defines one program",
          json{{"calls", n}}, line_span(second), std::move(related));
      return;
    }
    result_.program_line = calls.empty() ? 0 : calls[0];
    const auto program_span = line_span(result_.program_line);
    if (json_member(envelope, "too_large").is_boolean()) return too_large(program_span);
    if (const json& bad = json_member(envelope, "not_json"); bad.is_object()) {
      const json& path = json_member(bad, "path");
      const json& what = json_member(bad, "what");
      add("JS_NOT_JSON", at(program_span),
          "the program document is not JSON: " + (what.is_string() ? what.get<std::string>() : "a value") + " at " +
              (path.is_string() ? path.get<std::string>() : "$"),
          json{{"path", path}}, program_span);
      return;
    }
    json document;
    if (const auto found = envelope.find("document"); found != envelope.end()) document = std::move(*found);
    // What the prelude checks is checked again here: a script may have subverted it.
    if (const auto path = detail::first_too_deep(document, detail::kMaxScriptDocumentDepth)) {
      add("JS_NOT_JSON", at(program_span),
          "the program document is not JSON: nested deeper than " + std::to_string(detail::kMaxScriptDocumentDepth) +
              " levels at " + *path,
          json{{"path", *path}}, program_span);
      return;
    }
    normalize_numbers(document, 0);
    if (canonical_json_size(document) > limits_.output_bytes) return too_large(program_span);
    result_.sites = json::object();
    if (const auto meta = envelope.find("meta"); meta != envelope.end() && meta->is_object()) {
      if (const auto sites = meta->find("sites"); sites != meta->end() && sites->is_object())
        result_.sites = std::move(*sites);
    }
    for (const auto& name : json_member(json_member(envelope, "meta"), "duplicates"))
      if (name.is_string()) result_.duplicate_graphs.push_back(name.get<std::string>());
    result_.document = std::move(document);
  }

  void too_large(std::optional<SourceSpan> span) {
    add("JS_OUTPUT_TOO_LARGE", at(span),
        "the program document is larger than " + std::to_string(limits_.output_bytes) + " bytes",
        json{{"limit_bytes", limits_.output_bytes}}, span);
  }

  const std::string& source_id_;
  const std::string& text_;
  const ScriptLimits& limits_;
  ScriptWatch& watch_;
  Guard guard_;
  ScriptResult result_;
  EmittedText emitted_;  // the envelope text handed over by emit()
  bool envelope_ready_ = false;  // the prelude handed over the whole envelope
};

}  // namespace

ScriptResult run_authoring_script(const std::string& source_id, const std::string& text, const ScriptLimits& limits,
                                  ScriptWatch& watch) {
  return ScriptRun(source_id, text, limits, watch).run();
}

void ScriptWatch::wait(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (finished_cv_.wait_until(lock, deadline, [&] { return finished_; })) return;
  while (!finished_) {
    if (context_) quillmar_qjs_request_interrupt(static_cast<JSContext*>(context_));
    finished_cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return finished_; });
  }
}

void ScriptWatch::attach(void* context) {
  std::lock_guard lock(mutex_);
  context_ = context;
}

void ScriptWatch::detach() {
  std::lock_guard lock(mutex_);
  context_ = nullptr;
}

void ScriptWatch::finish() {
  {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
    finished_ = true;
  }
  finished_cv_.notify_all();
}

const std::string& authoring_prelude_digest() {
  static const std::string digest = sha256_digest(authoring_prelude());
  return digest;
}

}  // namespace quillmar::program::javascript
