"""A scriptable stand-in for korvald's RPC interface, for the desktop
client's tests. It is written against the contract alone (Python message
classes generated from daemon.proto), so the C++ client is checked by an
independent peer.

Usage: fake_korvald.py SCENARIO_FILE LOG_FILE [PORT]

Prints "PORT N" once it listens on 127.0.0.1:N (PORT, else a free port). On every call
it rereads SCENARIO_FILE, a JSON object from method name to behaviour:
  {"reply": {...}}              the response message from its JSON form
  {"raw_hex": "0a00"}           these bytes as the response, unchecked
  {"status": 5, "message": "m", "details_hex": "0102",
   "metadata": {"k": "v"}}      end the call with this status
  {"no_message": true}          end the call OK without a response message
A method without an entry answers an empty response, with success true for
ConnectTunnel and DisconnectTunnel. Each call appends one JSON line to
LOG_FILE: {"method": NAME, "request": {...fields...}, "request_hex": "..."}.
"""

import json
import sys
from concurrent import futures

import grpc
from google.protobuf import json_format

from daemon.proto import daemon_pb2

REQUESTS = {
    "ConnectTunnel": daemon_pb2.ConnectRequest,
    "DisconnectTunnel": daemon_pb2.DisconnectRequest,
    "GetStatus": daemon_pb2.StatusRequest,
}
RESPONSES = {
    "ConnectTunnel": daemon_pb2.ConnectResponse,
    "DisconnectTunnel": daemon_pb2.DisconnectResponse,
    "GetStatus": daemon_pb2.StatusResponse,
}


def identity(data):
    return data


class Fake(grpc.GenericRpcHandler):
    def __init__(self, scenario_path, log_path):
        self.scenario_path = scenario_path
        self.log_path = log_path

    def behaviour(self, method):
        with open(self.scenario_path, encoding="utf-8") as f:
            return json.load(f).get(method)

    def record(self, method, raw, context):
        request = REQUESTS[method].FromString(raw)
        entry = {
            "method": method,
            "peer": context.peer(),
            "request": json_format.MessageToDict(request, preserving_proto_field_name=True),
            "request_hex": raw.hex(),
        }
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def service(self, handler_call_details):
        method = handler_call_details.method.rsplit("/", 1)[-1]
        if method not in REQUESTS:
            return None
        behaviour = self.behaviour(method) or {}

        if behaviour.get("no_message"):
            # Served as a server stream that yields nothing: on the wire an
            # OK status with no message, which a unary handler cannot send.
            def stream(raw, context):
                self.record(method, raw, context)
                return iter(())

            return grpc.unary_stream_rpc_method_handler(
                stream, request_deserializer=identity, response_serializer=identity)

        def unary(raw, context):
            self.record(method, raw, context)
            if "status" in behaviour:
                given = behaviour.get("metadata", [])
                pairs = given.items() if isinstance(given, dict) else given
                metadata = [(str(k), str(v)) for k, v in pairs]
                if behaviour.get("details_hex"):
                    metadata.append(("grpc-status-details-bin", bytes.fromhex(behaviour["details_hex"])))
                if metadata:
                    context.set_trailing_metadata(metadata)
                code = next(c for c in grpc.StatusCode if c.value[0] == behaviour["status"])
                context.abort(code, behaviour.get("message", ""))
            if "raw_hex" in behaviour:
                return bytes.fromhex(behaviour["raw_hex"])
            reply = behaviour.get("reply")
            if reply is None:
                reply = {"success": True} if method != "GetStatus" else {}
            return json_format.ParseDict(reply, RESPONSES[method]()).SerializeToString()

        return grpc.unary_unary_rpc_method_handler(
            unary, request_deserializer=identity, response_serializer=identity)


def main():
    scenario_path, log_path = sys.argv[1], sys.argv[2]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((Fake(scenario_path, log_path),))
    wanted = sys.argv[3] if len(sys.argv) > 3 else "0"
    port = server.add_insecure_port(f"127.0.0.1:{wanted}")
    server.start()
    print(f"PORT {port}", flush=True)
    # Ends when the test closes our standard input or kills us.
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
