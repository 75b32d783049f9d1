// The reference broadcast hub for HubVersusWsBench: every text message a
// client sends goes to every open client, the sender included. Listens on
// 127.0.0.1 at a free port and prints the port on its first line.
// Needs the npm package "ws" (bench/ws-hub/install.sh).
"use strict";
const { WebSocketServer, WebSocket } = require("ws");

const server = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false });
server.on("listening", () => process.stdout.write(server.address().port + "\n"));
server.on("connection", (socket) => {
  socket.on("message", (data, isBinary) => {
    for (const client of server.clients) {
      if (client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
    }
  });
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
