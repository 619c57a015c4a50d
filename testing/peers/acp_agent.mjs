// An ACP agent built on the official TypeScript SDK, so the client is also tested against a peer that
// owes nothing to our own reading of the protocol. Speaks newline-delimited JSON-RPC on stdin/stdout.
//
// session/new offers one configuration option (model); set_config_option applies it. Every prompt turn:
// a message chunk, a tool call, one session/request_permission (the SDK numbers its own requests from
// 0), a tool call update, and a final chunk that reports the permission outcome and the model in force.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const MODELS = ["peer-default", "peer-large"];
const sessions = new Map();

function modelOption(current) {
  return {
    id: "model",
    name: "Model",
    category: "model",
    type: "select",
    currentValue: current,
    options: MODELS.map((value) => ({ value, name: value })),
  };
}

function update(client, sessionId, body) {
  return client.notify(acp.methods.client.session.update, { sessionId, update: body });
}

const app = acp
  .agent({ name: "quillory-test-peer" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, mcpCapabilities: { http: true, sse: false } },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    const sessionId = `peer-session-${sessions.size + 1}`;
    sessions.set(sessionId, { cwd: params.cwd, model: MODELS[0] });
    return { sessionId, configOptions: [modelOption(MODELS[0])] };
  })
  .onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
    const session = sessions.get(params.sessionId);
    if (!session) throw acp.RequestError.invalidParams({ sessionId: params.sessionId }, "unknown session");
    if (params.configId !== "model" || !MODELS.includes(params.value))
      throw acp.RequestError.invalidParams({ value: params.value }, "value not offered");
    session.model = params.value;
    return { configOptions: [modelOption(session.model)] };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const { sessionId } = params;
    const session = sessions.get(sessionId);
    const toolCall = {
      toolCallId: "peer-call-1",
      title: "Read notes.txt",
      kind: "read",
      status: "pending",
      locations: [{ path: `${session.cwd}/notes.txt` }],
    };
    await update(client, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Looking" } });
    await update(client, sessionId, { sessionUpdate: "tool_call", ...toolCall });
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall,
      options: [
        { optionId: "allow-always", name: "Always allow", kind: "allow_always" },
        { optionId: "allow-once", name: "Allow", kind: "allow_once" },
        { optionId: "reject-once", name: "Reject", kind: "reject_once" },
      ],
    });
    const granted = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
    await update(client, sessionId, {
      sessionUpdate: "tool_call_update",
      toolCallId: toolCall.toolCallId,
      status: granted === "cancelled" ? "failed" : "completed",
    });
    await update(client, sessionId, {
      sessionUpdate: "agent_message_chunk",
      content: { type: "text", text: `permission ${granted}; model ${session.model}` },
    });
    return { stopReason: "end_turn" };
  });

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
