"""The credentials of the local environment, made by `qk daemon up` in the home.

Any user of the machine can reach the daemon's loopback ports, so by default the services
speak TLS and accept only clients that hold an identity issued by the home's own authority:

  ca.crt, ca.key            the home's authority; its key issues client identities for
                            other machines (`qk identity issue`)
  web/tls/, kv/tls/         the services' identity (tls.crt, tls.key, ca.crt)
  collector/tls/            the engine's client identity (tls.crt, tls.key, ca.crt)

The engine's collector role reads its identity from there, signs its web requests with it
and presents it to the key-value port, as it does with any secured environment. Every file
is 0600 in 0700 directories: the keys are the whole of the protection.
"""

import datetime
import fcntl
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_FILE = "ca.crt"
CA_KEY_FILE = "ca.key"
# The client certificate's name gives the database user "collector" (the engine strips the
# host prefix from a name of the form host-role).
CLIENT_CN = "talvek-collector"
SERVER_NAMES = ("localhost", "talvek-web")
VALID_DAYS = 3650


def is_managed(home):
    """Whether the identities in home are the ones `qk` made (the local environment secured)."""
    return os.path.exists(os.path.join(home, CA_FILE))


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject, key, issuer, issuer_key, *, ca=False, usage=None, sans=()):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer.subject if issuer else subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(minutes=5))
         .not_valid_after(now + datetime.timedelta(days=VALID_DAYS))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=0 if ca else None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                          crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
        b = b.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                            critical=False)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(list(sans)), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _write_private(path, data):
    """Writes a file that only its owner may read, replacing any older one at once."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def _write_identity(tls_dir, cert, key, ca_cert):
    _write_private(os.path.join(tls_dir, "tls.key"), _key_pem(key))
    _write_private(os.path.join(tls_dir, "ca.crt"), _pem(ca_cert))
    _write_private(os.path.join(tls_dir, "tls.crt"), _pem(cert))  # last: its presence turns TLS on


def create(home):
    """Makes the authority, the services' identity and the engine's client identity."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert(_name(f"vorn local authority {os.getuid()}"), ca_key, None, ca_key, ca=True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName(n) for n in SERVER_NAMES] + [x509.IPAddress(ipaddress.ip_address(a))
                                                      for a in ("127.0.0.1", "::1")]
    server = _cert(_name("localhost"), server_key, ca, ca_key, usage=ExtendedKeyUsageOID.SERVER_AUTH, sans=sans)
    client_key = ec.generate_private_key(ec.SECP256R1())
    client = _cert(_name(CLIENT_CN), client_key, ca, ca_key, usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    _write_private(os.path.join(home, CA_KEY_FILE), _key_pem(ca_key))
    _write_private(os.path.join(home, CA_FILE), _pem(ca))
    _write_identity(os.path.join(home, "collector", "tls"), client, client_key, ca)
    for role in ("kv", "web"):
        _write_identity(os.path.join(home, role, "tls"), server, server_key, ca)


def ensure(home, present):
    """Makes the credentials unless `present(home)` finds identities; concurrent starts of
    one home agree on one set (a lock, and the check again under it)."""
    if present(home):
        return
    os.makedirs(home, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(home, "credentials.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        if not present(home):
            create(home)
    finally:
        os.close(fd)


class IssueError(Exception):
    pass


def issue(home, out_dir, env_text):
    """A client identity of the home's authority for another machine, laid out as an
    environment home that VORN_HOME can name: `services-client.env` (env_text) and
    `collector/tls/` (ca.crt, tls.crt, tls.key). Returns the paths written."""
    if not is_managed(home):
        raise IssueError(f"{home} has no authority of qk's making ({CA_FILE}); the identities there are your own, "
                         f"so issue client identities with the authority that made them")
    try:
        with open(os.path.join(home, CA_FILE), "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(home, CA_KEY_FILE), "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), password=None)
    except FileNotFoundError:
        raise IssueError(f"the authority in {home} kept no key ({CA_KEY_FILE}; credentials made by an older qk): "
                         f"stop the daemon, remove {CA_FILE}, web/tls, kv/tls and collector/tls there and start "
                         f"it again to make credentials that can issue") from None
    except ValueError as e:
        raise IssueError(f"cannot read the authority in {home}: {e}") from None
    key = ec.generate_private_key(ec.SECP256R1())
    cert = _cert(_name(CLIENT_CN), key, ca, ca_key, usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    tls_dir = os.path.join(out_dir, "collector", "tls")
    _write_identity(tls_dir, cert, key, ca)
    env_path = os.path.join(out_dir, "services-client.env")
    _write_private(env_path, env_text.encode())
    return [env_path] + [os.path.join(tls_dir, n) for n in ("ca.crt", "tls.crt", "tls.key")]
