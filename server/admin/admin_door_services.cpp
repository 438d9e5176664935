/*
 * Checks a newcomer's address against the login-waiting counts Controller keeps, and builds the
 * Controller for a connection.
 */
#include "server/admin/admin_door_services.h"

#include "server/admin/controller.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"

bool AdminDoorServices::acceptsFrom(uint32_t ip) {
  // Strangers from one address cannot take every waiting slot.
  if (Controller::waitingForLogin() < Controller::kMostWaiting &&
      Controller::waitingFrom(ip) < Controller::kMostWaitingPerAddress)
    return true;
  i4_string dotted;
  ipToText(ip, dotted);
  // A null c_str() must not reach %s, so "?" is printed in its place.
  reportLimitOnce("adminWaiting", ip, "Admin connection from %s refused: %d wait for their login already\n",
                  dotted.c_str() != nullptr ? dotted.c_str() : "?", Controller::kMostWaiting);
  return false;
}

Connection* AdminDoorServices::createConnection(i4_socket* socket, SocketPool* pool) {
  // Allocated with new and not remembered here, so releasing it falls to others.
  return new Controller(socket, pool);
}
