// The JavaScript authoring vocabulary of durable programs. Evaluated as a strict script before the
// program's own script; its completion value installs the frozen globals for one source id and
// returns `take`, which serializes what program() received as one JSON envelope text, handed to the
// host a piece at a time through `emit` (the pieces concatenated are the text):
// {"calls", "lines", "document" | "not_json" | "too_large", "meta": {"sites", "duplicates"}}.
// The document's pieces are marked: the host counts their bytes against the output limit (no
// longer than the host's canonical text of the same values) and says when they are past it.
// The lines of the vocabulary's calls come from the host's `line` (the engine's own record of the
// script's call in progress); they are kept where the script cannot reach them.
(function () {
  "use strict";
  const apply = Reflect.apply;
  const define = Object.defineProperty;
  const create = Object.create;
  const freeze = Object.freeze;
  const keys = Object.keys;
  const getProto = Object.getPrototypeOf;
  const isArray = Array.isArray;
  const objectProto = Object.prototype;
  const hasOwn = Object.prototype.hasOwnProperty;
  const join = Array.prototype.join;
  const slice = String.prototype.slice;
  const charCodeAt = String.prototype.charCodeAt;
  const toExponential = Number.prototype.toExponential;
  const quote = JSON.stringify;
  const TypeErrorCtor = TypeError;
  const MapCtor = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const MAX_DEPTH = 256;
  const SLICE = 1 << 16;  // characters quoted or joined at a time

  return function install(global, sourceId, outputLimit, emit, callLine) {
    let programCalls = 0;
    const programLines = [];
    let programValue = null;
    let runCount = 0;
    const builders = [];
    const builderSites = new MapCtor();  // builder -> {document path suffix: line}
    const stepSites = new MapCtor();

    const own = (object, key) => object !== null && object !== undefined && apply(hasOwn, object, [key]);

    // Sets an own property whatever setters the script put on the prototypes.
    function put(object, key, value) {
      define(object, key, { value: value, enumerable: true, writable: true, configurable: true });
    }

    function site(builder, suffix) {
      put(apply(mapGet, builderSites, [builder]), suffix, callLine());
    }

    function fail(what, problem) {
      throw new TypeErrorCtor(what + ": " + problem);
    }

    function requireName(what, value) {
      if (typeof value !== "string" || value.length === 0) fail(what, "expected a non-empty string");
      return value;
    }

    function options(what, value) {
      if (value === undefined) return {};
      if (value === null || typeof value !== "object" || isArray(value)) fail(what, "options must be an object");
      return value;
    }

    function Graph(name, line) {
      this.name = name;
      this.definition = {
        topology_version: 1,
        name: name,
        channels: {},
        nodes: {},
        edges: [],
        interrupt_before: [],
        interrupt_after: [],
        retry_policy: { max_retries: 0 },
      };
      const sites = create(null);
      put(sites, "", line);
      apply(mapSet, builderSites, [this, sites]);
    }
    const builderMethods = {
      channel(name, opts) {
        requireName("channel(name)", name);
        const o = options("channel(name, options)", opts);
        const spec = { reducer: own(o, "reducer") ? o.reducer : "overwrite" };
        if (own(o, "default")) spec.default = o.default;
        define(this.definition.channels, name, { value: spec, enumerable: true, writable: true, configurable: true });
        site(this, "channels." + name);
        return this;
      },
      node(name, type, config, opts) {
        requireName("node(name)", name);
        requireName("node(name, type)", type);
        const spec = { type: type, config: config === undefined ? {} : config };
        const o = options("node(name, type, config, options)", opts);
        if (own(o, "retry")) spec.retry_policy = o.retry;
        define(this.definition.nodes, name, { value: spec, enumerable: true, writable: true, configurable: true });
        site(this, "nodes." + name);
        return this;
      },
      edge(from, to) {
        const edges = this.definition.edges;
        append(edges, { from: from, to: to });
        site(this, "edges[" + (edges.length - 1) + "]");
        return this;
      },
      branch(from, condition, routes, opts) {
        requireName("branch(from, condition)", condition);
        const edge = { from: from, condition: condition, routes: routes };
        const o = options("branch(from, condition, routes, options)", opts);
        if (own(o, "channel")) edge.channel = o.channel;
        const edges = this.definition.edges;
        append(edges, edge);
        site(this, "edges[" + (edges.length - 1) + "]");
        return this;
      },
      interruptBefore(...names) {
        const list = this.definition.interrupt_before;
        for (let i = 0; i < names.length; i++) append(list, names[i]);
        site(this, "interrupt_before");
        return this;
      },
      interruptAfter(...names) {
        const list = this.definition.interrupt_after;
        for (let i = 0; i < names.length; i++) append(list, names[i]);
        site(this, "interrupt_after");
        return this;
      },
      retry(policy) {
        this.definition.retry_policy = policy;
        site(this, "retry_policy");
        return this;
      },
    };
    Graph.prototype = builderMethods;
    freeze(builderMethods);

    function step(value) {
      apply(mapSet, stepSites, [value, callLine()]);
      return value;
    }

    const vocabulary = {
      START: "__start__",
      END: "__end__",
      graph(name) {
        const builder = new Graph(requireName("graph(name)", name), callLine());
        append(builders, builder);
        return builder;
      },
      run(graph, input, opts) {
        let name;
        if (graph instanceof Graph) name = graph.name;
        else name = requireName("run(graph)", graph);
        const o = options("run(graph, input, options)", opts);
        runCount += 1;
        const s = {
          op: "run",
          id: own(o, "id") && o.id !== undefined && o.id !== null ? o.id : "run-" + runCount,
          graph: name,
          input: input === undefined ? {} : input,
        };
        if (own(o, "maxSteps")) s.max_steps = o.maxSteps;
        return step(s);
      },
      interrupt(id, prompt) {
        return step({ op: "interrupt", id: id, prompt: prompt === undefined ? null : prompt });
      },
      output(value) {
        return step({ op: "output", id: "output", value: value });
      },
      ref(pointer) {
        if (typeof pointer !== "string") fail("ref(pointer)", "expected a JSON pointer string");
        return { $ref: pointer };
      },
      program(spec) {
        programCalls += 1;
        append(programLines, callLine());
        if (spec === null || typeof spec !== "object") fail("program(spec)", "expected an object {name, steps}");
        programValue = spec;
      },
    };
    const names = keys(vocabulary);
    for (let i = 0; i < names.length; i++) {
      const value = vocabulary[names[i]];
      if (typeof value === "function") freeze(value);
      define(global, names[i], { value: value, writable: false, enumerable: false, configurable: false });
    }

    // ---- take: the program document as JSON text ------------------------------------------------

    function describe(value) {
      const proto = getProto(value);
      if (proto instanceof Graph || value instanceof Graph) return "a graph builder";
      const ctor = proto !== null && own(proto, "constructor") ? proto.constructor : undefined;
      return typeof ctor === "function" && typeof ctor.name === "string" && ctor.name.length > 0
          ? "an object of class " + ctor.name
          : "an object that is not a plain object";
    }

    // Writes JSON as pieces handed to the host (`emit(piece, counted)`; `emit(null)` drops those
    // handed so far); while a budget is set, at most that many characters, the pieces counted by the
    // host, which returns true once they are past the output limit in bytes. Tokens are joined a few
    // thousand at a time and long strings quoted a slice at a time, so the writer holds little beyond
    // one piece and a document over the budget is found before it is whole. A value that cannot be written
    // stops the writer with a finding instead of throwing: nothing here catches, so an exception of
    // the script's own getters keeps the place it was thrown. Arrays are filled with own properties
    // only: a setter the script put on Array.prototype never sees a token.
    function serializer() {
      let pending = [];
      let pendingLength = 0;
      let budget = Infinity;
      let finding = null;  // {tooLarge: true} or {path, what}
      function notJson(path, what) {
        if (finding === null) finding = { path: path, what: what };
      }
      function tooLarge() {
        if (finding === null) finding = { tooLarge: true };
      }
      function flush() {
        if (pending.length === 0) return;
        const piece = apply(join, pending, [""]);
        pending = [];
        pendingLength = 0;
        if (emit(piece, budget !== Infinity) === true) tooLarge();
      }
      function push(text) {
        if (finding !== null) return;
        budget -= text.length;
        if (budget < 0) return tooLarge();
        append(pending, text);
        pendingLength += text.length;
        if (pending.length >= 4096 || pendingLength >= SLICE) flush();
      }
      function writeString(value) {
        if (value.length + 2 > budget) return tooLarge();
        if (value.length <= SLICE) return push(quote(value));
        push("\"");
        for (let i = 0; i < value.length && finding === null;) {
          let end = i + SLICE < value.length ? i + SLICE : value.length;
          // A surrogate pair stays in one slice: quoted apart, its halves would be escaped.
          const last = apply(charCodeAt, value, [end - 1]);
          if (end < value.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
          const quoted = quote(apply(slice, value, [i, end]));
          push(apply(slice, quoted, [1, quoted.length - 1]));
          i = end;
        }
        return push("\"");
      }
      function write(value, path, depth) {
        if (finding !== null) return;
        if (value === null) return push("null");
        switch (typeof value) {
          case "string": return writeString(value);
          case "boolean": return push(value ? "true" : "false");
          case "number":
            if (value !== value) return notJson(path, "NaN");
            if (value === Infinity || value === -Infinity) return notJson(path, "an infinite number");
            return push(numberText(value));
          case "undefined": return notJson(path, "undefined");
          case "function": return notJson(path, "a function");
          case "symbol": return notJson(path, "a symbol");
          case "bigint": return notJson(path, "a BigInt");
        }
        if (depth >= MAX_DEPTH) return notJson(path, "nested deeper than " + MAX_DEPTH + " levels");
        if (isArray(value)) {
          push("[");
          const n = value.length;
          for (let i = 0; i < n && finding === null; i++) {
            if (i > 0) push(",");
            write(value[i], path + "[" + i + "]", depth + 1);
          }
          return push("]");
        }
        const proto = getProto(value);
        if (proto !== objectProto && proto !== null) return notJson(path, describe(value));
        push("{");
        const ks = keys(value);
        for (let i = 0; i < ks.length && finding === null; i++) {
          if (i > 0) push(",");
          writeString(ks[i]);
          push(":");
          write(value[ks[i]], path + "." + ks[i], depth + 1);
        }
        return push("}");
      }
      return {
        push,
        write,
        limit(n) {
          flush();
          budget = n;
        },
        finding() { return finding; },
        end() { flush(); },
      };
    }

    // A number no longer than the host writes it: digits for an integer within 2^53 (and for
    // fractions from 1e-4 on, as the host), the exponent form for those JavaScript writes longer.
    function numberText(value) {
      const size = value < 0 ? -value : value;
      if (size === 0) return "0";
      if ((size > 9007199254740992 && size < 1e21) || size < 1e-4) return apply(toExponential, value, []);
      return "" + value;
    }

    function append(list, value) {
      define(list, list.length, { value: value, writable: true, enumerable: true, configurable: true });
    }

    // The graphs the steps name, the document, the call sites by document path.
    function document(spec) {
      const steps = own(spec, "steps") ? spec.steps : undefined;
      const referenced = new MapCtor();
      if (isArray(steps)) {
        for (let i = 0; i < steps.length; i++) {
          const s = steps[i];
          if (s !== null && typeof s === "object" && s.op === "run" && typeof s.graph === "string")
            apply(mapSet, referenced, [s.graph, true]);
        }
      }
      const graphs = {};
      const sites = create(null);
      put(sites, "$", programLines[0]);
      const duplicates = [];
      for (let i = 0; i < builders.length; i++) {
        const b = builders[i];
        const name = b.name;
        if (!apply(mapGet, referenced, [name])) continue;
        if (own(graphs, name)) {
          append(duplicates, name);
          continue;
        }
        put(graphs, name, b.definition);
        const builtAt = apply(mapGet, builderSites, [b]);
        const at = keys(builtAt);
        for (let k = 0; k < at.length; k++) {
          const suffix = at[k];
          put(sites, "$.graphs." + name + (suffix === "" ? "" : "." + suffix), builtAt[suffix]);
        }
      }
      if (isArray(steps)) {
        for (let i = 0; i < steps.length; i++) {
          const line = apply(mapGet, stepSites, [steps[i]]);
          if (line) put(sites, "$.steps[" + i + "]", line);
        }
      }
      const doc = {
        program_schema_version: 4,
        name: own(spec, "name") && spec.name !== undefined ? spec.name : sourceId,
        graphs: graphs,
        steps: steps === undefined ? [] : steps,
      };
      return { doc, sites, duplicates };
    }

    // The envelope of the calls alone, for anything but exactly one program() call.
    function callsOnly() {
      const out = serializer();
      out.push("{\"calls\":" + programCalls + ",\"lines\":");
      out.write(programLines, "$", 0);
      out.push("}");
      out.end();
    }

    function envelope() {
      const { doc, sites, duplicates } = document(programValue);
      const out = serializer();
      out.push("{\"calls\":1,\"lines\":");
      out.write(programLines, "$", 0);
      out.push(",\"document\":");
      out.limit(outputLimit);
      out.write(doc, "$", 0);
      out.limit(Infinity);
      const finding = out.finding();
      if (finding !== null) {
        emit(null);
        const failure = serializer();
        failure.push("{\"calls\":1,\"lines\":");
        failure.write(programLines, "$", 0);
        if (finding.tooLarge) failure.push(",\"too_large\":true}");
        else {
          failure.push(",\"not_json\":");
          failure.write({ path: finding.path, what: finding.what }, "$", 0);
          failure.push("}");
        }
        return failure.end();
      }
      out.push(",\"meta\":");
      out.write({ sites, duplicates }, "$", 0);
      out.push("}");
      out.end();
    }

    // Reading the document runs the script's getters and proxy traps, which may call program()
    // again: such a call counts however it is reached. When reading throws, the host asks
    // `take.calls()` whether it was.
    function take() {
      if (programCalls !== 1) return callsOnly();
      envelope();
      if (programCalls !== 1) {
        emit(null);
        callsOnly();
      }
    }
    define(take, "calls", { value: callsOnly });
    return take;
  };
})()
