"""Test peer for the update download.

  update_server.py serve CERT KEY FOLDER   serves FOLDER over HTTPS on 127.0.0.1 (a free port,
                                           printed as the first line of standard output)
  update_server.py sign MANIFEST_FILE      makes a fresh Ed25519 release key and prints its
                                           public key and the signature of the file's bytes,
                                           both in base64, one a line

Run with /usr/bin/python3 (Debian's python3-cryptography).
"""
import base64
import functools
import http.server
import ssl
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the folder's files; "/to-https/NAME" and "/to-http/NAME" redirect to NAME on this
    server over https and over plain http."""

    def do_GET(self):
        for prefix, scheme in (("/to-https/", "https"), ("/to-http/", "http")):
            if self.path.startswith(prefix):
                port = self.server.server_address[1]
                self.send_response(302)
                self.send_header("Location", "%s://127.0.0.1:%d/%s" % (scheme, port, self.path[len(prefix):]))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        super().do_GET()

    def log_message(self, *args):
        pass


def serve(cert, key, folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def sign(manifest_file):
    with open(manifest_file, "rb") as f:
        manifest = f.read()
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    print(base64.b64encode(public).decode())
    print(base64.b64encode(key.sign(manifest)).decode())


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sign(sys.argv[2])
